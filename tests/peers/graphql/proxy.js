// An HTTP CONNECT proxy for the tests, on 127.0.0.1: --port N. Prints "READY <port>", then
// "CONNECT <host:port> <Proxy-Authorization or ->" for every tunnel it opens.
'use strict';

const http = require('http');
const net = require('net');

const i = process.argv.indexOf('--port');
const port = i >= 0 ? Number(process.argv[i + 1]) : 0;

const server = http.createServer((req, res) => res.writeHead(405).end());
server.on('connect', (req, client, head) => {
  console.log(`CONNECT ${req.url} ${req.headers['proxy-authorization'] || '-'}`);
  const [host, targetPort] = req.url.split(':');
  const upstream = net.connect(Number(targetPort), host, () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  const end = () => {
    upstream.destroy();
    client.destroy();
  };
  upstream.on('error', end);
  client.on('error', end);
});
server.listen(port, '127.0.0.1', () => console.log(`READY ${server.address().port}`));
