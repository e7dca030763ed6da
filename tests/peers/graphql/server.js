// A real GraphQL server for the alarm collector's tests: the login mutation over HTTP(S)
// POST and the activeAlarms subscription over WebSocket ("graphql-transport-ws", graphql-ws),
// on 127.0.0.1. Options: --port N, --cert FILE --key FILE (TLS: https and wss),
// --require-token (connection_init must carry the token of a successful login).
//
// It prints "READY <port>" when listening, and one line per event the tests look at:
// "LOGIN <username>", "HANDSHAKE <json of the headers>", "INIT <json of the payload>",
// "SUBSCRIBE <id>".
//
// Commands on standard input, one per line:
//   alarm <json>   publish one alarm through GraphQL (validated against the schema)
//   next <json>    send a raw "next" with this data to every subscription, unvalidated
//   raw <text>     send the text as one WebSocket message to every client
//   big <bytes>    send one message of that many bytes
//   cut            start a frame and close the socket in the middle of it
//   complete       complete every subscription
//   close <code>   close every WebSocket with that code
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const crypto = require('crypto');
const { buildSchema, graphql } = require('graphql');
const { WebSocketServer } = require('ws');
const { useServer } = require('graphql-ws/lib/use/ws');

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const port = Number(option('--port') || 0);
const cert = option('--cert');
const key = option('--key');
const requireToken = args.includes('--require-token');

const schema = buildSchema(`
  type Query { health: Boolean }
  type User { fullName: String, id: String }
  type LoginError { code: String, description: String }
  type LoginResult { token: String, user: User, error: LoginError }
  type Mutation { login(username: String!, password: String!): LoginResult }
  type Alarm {
    alarmClassID: Int, alarmClassName: String, raiseTime: String,
    eventText: [String], stateText: [String], hostName: String
  }
  type Subscription { activeAlarms: Alarm }
`);

const issued = new Set();
const rootValue = {
  health: () => true,
  login: ({ username, password }) => {
    console.log(`LOGIN ${username}`);
    if (username === 'operator' && password === 'secret-pw') {
      const token = 'tok-' + crypto.randomBytes(12).toString('hex');
      issued.add(token);
      return { token, user: { fullName: 'Plant Operator', id: 'u-1' }, error: { code: '0', description: 'Success' } };
    }
    if (username === 'empty') return { token: '', user: null, error: { code: '0', description: 'Success' } };
    return { token: '', user: null, error: { code: '401', description: 'Invalid credentials' } };
  },
};

// Subscribers of activeAlarms: each gets its own queue.
const subscribers = new Set();
function alarmIterator() {
  const queue = [];
  let wake = null;
  const push = (alarm) => {
    queue.push(alarm);
    if (wake) {
      wake();
      wake = null;
    }
  };
  subscribers.add(push);
  return {
    [Symbol.asyncIterator]() {
      return this;
    },
    async next() {
      while (queue.length === 0) await new Promise((r) => (wake = r));
      return { value: { activeAlarms: queue.shift() }, done: false };
    },
    async return() {
      subscribers.delete(push);
      return { value: undefined, done: true };
    },
  };
}

// Set by the command "deep-login N": every login is answered with errors nested N deep.
let loginOverride = null;

function handleHttp(req, res) {
  if (loginOverride !== null) {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(loginOverride);
    return;
  }
  if (req.method !== 'POST') {
    res.writeHead(405).end();
    return;
  }
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', async () => {
    let request;
    try {
      request = JSON.parse(body);
    } catch (e) {
      res.writeHead(400, { 'Content-Type': 'application/json' }).end(JSON.stringify({ errors: [{ message: 'bad JSON' }] }));
      return;
    }
    const result = await graphql({ schema, source: request.query, variableValues: request.variables, rootValue });
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(result));
  });
}

const server = cert ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handleHttp)
                    : http.createServer(handleHttp);
const wss = new WebSocketServer({ server });
const sockets = new Map();  // socket -> subscription ids

wss.on('headers', (headers, req) => {
  console.log('HANDSHAKE ' + JSON.stringify({
    authorization: req.headers['authorization'] || null,
    contentType: req.headers['content-type'] || null,
    protocol: req.headers['sec-websocket-protocol'] || null,
  }));
});
wss.on('connection', (socket) => {
  sockets.set(socket, new Set());
  socket.on('message', (data) => {
    try {
      const m = JSON.parse(data.toString());
      if (m.type === 'subscribe') {
        sockets.get(socket).add(m.id);
        console.log(`SUBSCRIBE ${m.id}`);
      }
    } catch (e) {}
  });
  socket.on('close', () => sockets.delete(socket));
});

useServer({
  schema,
  roots: { subscription: { activeAlarms: alarmIterator } },
  onConnect: (ctx) => {
    console.log('INIT ' + JSON.stringify(ctx.connectionParams || null));
    if (!requireToken) return true;
    const auth = (ctx.connectionParams || {}).Authorization || '';
    return issued.has(auth.replace(/^Bearer /, ''));
  },
}, wss);

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const space = line.indexOf(' ');
  const command = space < 0 ? line : line.slice(0, space);
  const rest = space < 0 ? '' : line.slice(space + 1);
  switch (command) {
    case 'alarm':
      for (const push of subscribers) push(JSON.parse(rest));
      break;
    case 'next':
      for (const [socket, ids] of sockets)
        for (const id of ids) socket.send(JSON.stringify({ id, type: 'next', payload: { data: JSON.parse(rest) } }));
      break;
    case 'raw':
      for (const socket of sockets.keys()) socket.send(rest);
      break;
    case 'deep': {
      // A next message whose alarm is nested N levels deep.
      const n = Number(rest);
      for (const [socket, ids] of sockets)
        for (const id of ids)
          socket.send(`{"id":"${id}","type":"next","payload":{"data":{"activeAlarms":${'['.repeat(n)}${']'.repeat(n)}}}}`);
      break;
    }
    case 'deep-login': {
      const n = Number(rest);
      loginOverride = `{"errors":${'['.repeat(n)}${']'.repeat(n)}}`;
      break;
    }
    case 'big':
      for (const socket of sockets.keys()) socket.send('x'.repeat(Number(rest)));
      break;
    case 'cut':
      // A text frame announcing 4096 bytes, one byte of it, and the end of the connection.
      for (const socket of sockets.keys()) {
        socket._socket.write(Buffer.from([0x81, 0x7e, 0x10, 0x00, 0x41]));
        socket._socket.destroy();
      }
      break;
    case 'complete':
      for (const [socket, ids] of sockets) for (const id of ids) socket.send(JSON.stringify({ id, type: 'complete' }));
      break;
    case 'close':
      for (const socket of sockets.keys()) socket.close(Number(rest), 'closed by the test');
      break;
    default:
      console.log(`UNKNOWN ${command}`);
  }
  console.log(`DONE ${command}`);
});

server.listen(port, '127.0.0.1', () => console.log(`READY ${server.address().port}`));
