// A real OPC UA server for the gateway's tests (node-opcua).
//   node server.js PORT
// Prints "READY <port>" once it accepts connections; ends on SIGTERM or when its
// standard input closes (so a crashed test never leaves it behind).
const { OPCUAServer, DataType, Variant, MessageSecurityMode, SecurityPolicy } = require("node-opcua");

async function main() {
  const port = parseInt(process.argv[2], 10);
  const server = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    resourcePath: "/UA/Test",
    buildInfo: { productName: "varnu-test-peer", buildNumber: "1", buildDate: new Date() },
    securityModes: [MessageSecurityMode.None],
    securityPolicies: [SecurityPolicy.None],
    allowAnonymous: true,
  });
  await server.initialize();
  const ns = server.engine.addressSpace.getOwnNamespace();
  const plant = ns.addFolder("ObjectsFolder", { browseName: "Plant", nodeId: "s=Plant" });
  let counter = 0;
  ns.addVariable({
    componentOf: plant, browseName: "Counter", nodeId: "s=Counter", dataType: "Int32", minimumSamplingInterval: 100,
    value: { get: () => new Variant({ dataType: DataType.Int32, value: counter }) },
  });
  setInterval(() => { counter += 1; }, 100);
  ns.addVariable({
    componentOf: plant, browseName: "Temperature", nodeId: "s=Temperature", dataType: "Double",
    value: new Variant({ dataType: DataType.Double, value: 21.5 }),
  });
  // Bulk variables for large reads: ns=1;s=Bulk.0 ... Bulk.999.
  const bulk = ns.addFolder(plant, { browseName: "Bulk", nodeId: "s=Bulk" });
  for (let i = 0; i < 1000; i++) {
    ns.addVariable({
      componentOf: bulk, browseName: `B${i}`, nodeId: `s=Bulk.${i}`, dataType: "Double",
      value: new Variant({ dataType: DataType.Double, value: i * 0.5 }),
    });
  }
  await server.start();
  console.log(`READY ${port}`);
  const stop = async () => { await server.shutdown(0); process.exit(0); };
  process.on("SIGTERM", stop);
  process.stdin.on("end", stop);
  process.stdin.resume();
}

main().catch((e) => { console.error(e); process.exit(1); });
