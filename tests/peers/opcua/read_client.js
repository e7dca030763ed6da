// The node-opcua client's side of the read benchmark: one Read of COUNT bulk variables,
// repeated ITERATIONS times after a warm-up. Prints one JSON line with the median latency
// and the client's CPU time per read. With READINGS_AS_JSON=1 in the environment each read
// is also turned into JSON readings, as a gateway would forward them.
//   node read_client.js URL COUNT ITERATIONS [POLICY MODE]   (e.g. Basic256Sha256 SignAndEncrypt)
const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy } = require("node-opcua");

async function main() {
  const [url, countText, iterText, policy, mode] = process.argv.slice(2);
  const count = parseInt(countText, 10), iterations = parseInt(iterText, 10);
  const asJson = process.env.READINGS_AS_JSON === "1";
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: mode ? MessageSecurityMode[mode] : MessageSecurityMode.None,
    securityPolicy: policy ? SecurityPolicy[policy] : SecurityPolicy.None,
  });
  await client.connect(url);
  const session = await client.createSession();
  const nodes = [];
  for (let i = 0; i < count; i++) nodes.push({ nodeId: `ns=1;s=Bulk.${i}`, attributeId: AttributeIds.Value });
  for (let i = 0; i < 20; i++) await session.read(nodes);
  const latencies = [];
  const cpuStart = process.cpuUsage();
  for (let i = 0; i < iterations; i++) {
    const t0 = process.hrtime.bigint();
    const values = await session.read(nodes);
    if (values.length !== count) throw new Error("short read");
    if (asJson) {
      const now = Date.now();
      JSON.stringify(values.map((v, k) => ({ nodeid: nodes[k].nodeId, value: v.value.value, mongoid: "", timestamp: now, path: "" })));
    }
    latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const cpu = process.cpuUsage(cpuStart);
  latencies.sort((a, b) => a - b);
  console.log(JSON.stringify({
    median_ms: latencies[Math.floor(latencies.length / 2)],
    cpu_ms_per_read: (cpu.user + cpu.system) / 1000 / iterations,
  }));
  await session.close();
  await client.disconnect();
}

main().catch((e) => { console.error(e); process.exit(1); });
