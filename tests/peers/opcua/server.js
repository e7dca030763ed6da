// A real OPC UA server for the gateway's tests (node-opcua).
//   node server.js PORT [PKI_DIR [MAX_SESSIONS [LIMITS]]]
// MAX_SESSIONS sets the size of its session table, as small as a PLC's may be (node-opcua
// takes 10 by default); a CreateSession beyond it is answered BadTooManySessions.
// LIMITS states operation limits as embedded PLCs do, e.g. "read=100,monitored=100,cp=5":
// read, write, browse (nodes per request), monitored (monitored items per call) and cp
// (browse continuation points per session); the server states them among its capabilities
// and answers a larger request BadTooManyOperations.
// It offers the None policy and Basic128Rsa15, Basic256, Basic256Sha256,
// Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss in Sign and SignAndEncrypt; anonymous
// users, the user "operator" with the password "secret-pw" and any X.509 user. Its certificate lives in
// PKI_DIR (a temporary folder of the test), which trusts every client certificate.
// Prints "ACTIVATE <user name or ->" for every ActivateSession request it receives.
// Prints "READY <port>" once it accepts connections; ends on SIGTERM or when its
// standard input closes (so a crashed test never leaves it behind). Lines on standard
// input are commands, each answered by "DONE <command>" on standard output:
//   drop-connections   cut every client's TCP connection (sessions stay)
//   drop-sessions      close every session, keeping their subscriptions for transfer
//   sessions           prints "SESSIONS <n>": the sessions the server holds (a PLC's table)
//   lose-publish       the next Publish response with notifications is swallowed and
//                      every connection cut at once, as if it died on a broken line
//   storm-on           change Plant/Fast/F0..F999 as fast as the server can, until
//   storm-off          which also prints "STORM <changes made>"
//
// Address space (namespace 1, string ids):
//   Plant/Counter (Int32, +1 every 100 ms), Plant/Temperature (Double 21.5, writable),
//   Plant/Ramp (Double, +1 every 10 ms: as fast as sampling goes), Plant/Setpoint,
//   Plant/Bulk/B0..B4999 (Bulk.0 .. Bulk.4999, Double i/2),
//   Plant/Fast/F0..F999 (Fast.0 .. Fast.999, Int32, reported on every change: see storm-on),
//   Types/<BuiltInName> one scalar of each built-in type, Types/Int32Array,
//   Types/StringArray, Types/DoubleMatrix (2x3), Types/Percent (type Percent, a UInt16),
//   Deep/L1/L2/.../L12/Leaf (folders twelve levels deep),
//   Provision (an Object to browse from): Line1 (Object) with Speed (Double 12.5), Count
//   (Int32 7), Level (type Percent, derived from UInt16), Offset (SByte -3); Time, an
//   Organizes reference to the server's CurrentTime (i=2258, namespace 0); D1/D2/.../D11
//   (Objects, each inside the one before) with Leaf10 (Int32) in D9 and Leaf12 in D11,
//   10 and 12 levels below Provision,
//   Twice (a folder): folders A and B that both organize Twice.Shared (Int32), which Twice
//   organizes directly too; B also organizes Twice (a reference back up),
//   Guarded (a folder): Open (Int32 3) and Secret (Int32, not readable).
// More commands:
//   remove-count       deletes Provision/Line1/Count, as if the PLC program changed
//   remove ID          deletes the node ns=1;s=ID
//   tree NAME N        adds folder NAME under Objects with N Double variables NAME.V<i>
//                      in folders NAME.F<k> of 100 each (for the browse benchmark)
//   rate N [K [EPOCH]] change Plant/Fast/F0..F<K-1> (all 1000 by default) N times a second in
//                      all, one after the other, each to the number of changes made so far;
//                      "rate 0" stops and prints "RATE <changes made>". With EPOCH (Unix ms)
//                      change c is due at EPOCH + c/N s and goes to F<c mod K>, so that a
//                      server started again with the same command continues the count where
//                      the clock is, and every value names the moment it was made
const readline = require("readline");
const {
  OPCUAServer, DataType, Variant, VariantArrayType, MessageSecurityMode, SecurityPolicy, StatusCodes, NodeId,
  QualifiedName, LocalizedText, coerceNodeId, ServerSecureChannelLayer, OPCUACertificateManager,
} = require("node-opcua");
const path = require("path");

const kBulk = 5000;

function addTypes(ns, parent) {
  const types = ns.addFolder(parent, { browseName: "Types", nodeId: "s=Types" });
  const scalar = (name, dataType, value) => ns.addVariable({
    componentOf: types, browseName: name, nodeId: `s=Types.${name}`, dataType,
    value: new Variant({ dataType: DataType[dataType], arrayType: VariantArrayType.Scalar, value }),
  });
  scalar("Boolean", "Boolean", true);
  scalar("SByte", "SByte", -5);
  scalar("Byte", "Byte", 200);
  scalar("Int16", "Int16", -30000);
  scalar("UInt16", "UInt16", 60000);
  scalar("Int32", "Int32", -2000000000);
  scalar("UInt32", "UInt32", 4000000000);
  scalar("Int64", "Int64", [0xffffffff, 0xfffffff0]);  // -16: node-opcua holds 64-bit values as [high, low]
  scalar("UInt64", "UInt64", [0x00000001, 0x00000002]);  // 2^32 + 2
  scalar("Float", "Float", 1.5);
  scalar("Double", "Double", -2.25);
  scalar("String", "String", "Grüße");
  scalar("DateTime", "DateTime", new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678)));
  scalar("Guid", "Guid", "72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  scalar("ByteString", "ByteString", Buffer.from([0, 1, 2, 255]));
  scalar("XmlElement", "XmlElement", "<a>b</a>");
  scalar("NodeId", "NodeId", coerceNodeId("ns=1;s=Counter"));
  scalar("ExpandedNodeId", "ExpandedNodeId", coerceNodeId("i=85"));
  scalar("StatusCode", "StatusCode", StatusCodes.BadTimeout);
  scalar("QualifiedName", "QualifiedName", new QualifiedName({ namespaceIndex: 1, name: "Q" }));
  scalar("LocalizedText", "LocalizedText", new LocalizedText({ locale: "de", text: "Hallo" }));
  ns.addVariable({
    componentOf: types, browseName: "Int32Array", nodeId: "s=Types.Int32Array", dataType: "Int32", valueRank: 1,
    value: new Variant({ dataType: DataType.Int32, arrayType: VariantArrayType.Array, value: new Int32Array([1, -2, 3]) }),
  });
  ns.addVariable({
    componentOf: types, browseName: "StringArray", nodeId: "s=Types.StringArray", dataType: "String", valueRank: 1,
    value: new Variant({ dataType: DataType.String, arrayType: VariantArrayType.Array, value: ["a", "", "c"] }),
  });
  ns.addVariable({
    componentOf: types, browseName: "DoubleMatrix", nodeId: "s=Types.DoubleMatrix", dataType: "Double", valueRank: 2,
    arrayDimensions: [2, 3],
    value: new Variant({
      dataType: DataType.Double, arrayType: VariantArrayType.Matrix, dimensions: [2, 3],
      value: new Float64Array([1, 2, 3, 4, 5, 6]),
    }),
  });
  const percent = ns.createDataType({ browseName: "Percent", nodeId: "s=Percent", isAbstract: false, subtypeOf: "UInt16" });
  ns.addVariable({
    componentOf: types, browseName: "Percent", nodeId: "s=Types.Percent", dataType: percent,
    value: new Variant({ dataType: DataType.UInt16, value: 42 }),
  });
}

function addProvision(ns, parent) {
  const root = ns.addObject({ organizedBy: parent, browseName: "Provision", nodeId: "s=Provision" });
  const line = ns.addObject({ componentOf: root, browseName: "Line1", nodeId: "s=Provision.Line1" });
  const variable = (owner, id, name, dataType, value, valueType) => ns.addVariable({
    componentOf: owner, browseName: name, nodeId: `s=${id}`, dataType,
    value: new Variant({ dataType: DataType[valueType || dataType], value }),
  });
  variable(line, "Provision.Line1.Speed", "Speed", "Double", 12.5);
  variable(line, "Provision.Line1.Count", "Count", "Int32", 7);
  variable(line, "Provision.Line1.Level", "Level", ns.addressSpace.findNode("ns=1;s=Percent"), 42, "UInt16");
  variable(line, "Provision.Line1.Offset", "Offset", "SByte", -3);
  root.addReference({ referenceType: "Organizes", nodeId: "i=2258" });
  let folder = root;
  for (let level = 1; level <= 11; level++) {
    folder = ns.addObject({ componentOf: folder, browseName: `D${level}`, nodeId: `s=Provision.D${level}` });
    if (level === 9) variable(folder, "Provision.Leaf10", "Leaf10", "Int32", 10);
    if (level === 11) variable(folder, "Provision.Leaf12", "Leaf12", "Int32", 12);
  }
  const twice = ns.addFolder(parent, { browseName: "Twice", nodeId: "s=Twice" });
  const a = ns.addFolder(twice, { browseName: "A", nodeId: "s=Twice.A" });
  const b = ns.addFolder(twice, { browseName: "B", nodeId: "s=Twice.B" });
  const shared = ns.addVariable({
    organizedBy: a, browseName: "Shared", nodeId: "s=Twice.Shared", dataType: "Int32",
    value: new Variant({ dataType: DataType.Int32, value: 2 }),
  });
  b.addReference({ referenceType: "Organizes", nodeId: shared.nodeId });
  // As in real address spaces: the same variable directly under the root too, and a
  // reference back up (B organizes Twice).
  twice.addReference({ referenceType: "Organizes", nodeId: shared.nodeId });
  b.addReference({ referenceType: "Organizes", nodeId: twice.nodeId });
}

// Guarded: Open (Int32 3) and Secret (Int32, never readable: BadNotReadable), as a PLC
// shows variables of another user's program.
function addGuarded(ns, parent) {
  const guarded = ns.addFolder(parent, { browseName: "Guarded", nodeId: "s=Guarded" });
  ns.addVariable({
    componentOf: guarded, browseName: "Open", nodeId: "s=Guarded.Open", dataType: "Int32",
    value: new Variant({ dataType: DataType.Int32, value: 3 }),
  });
  ns.addVariable({
    componentOf: guarded, browseName: "Secret", nodeId: "s=Guarded.Secret", dataType: "Int32",
    accessLevel: "CurrentWrite", userAccessLevel: "CurrentWrite",
    value: new Variant({ dataType: DataType.Int32, value: 4 }),
  });
}

function addDeep(ns, parent) {
  let folder = ns.addFolder(parent, { browseName: "Deep", nodeId: "s=Deep" });
  for (let level = 1; level <= 12; level++) {
    folder = ns.addFolder(folder, { browseName: `L${level}`, nodeId: `s=Deep.L${level}` });
  }
  ns.addVariable({
    componentOf: folder, browseName: "Leaf", nodeId: "s=Deep.Leaf", dataType: "Int32",
    value: new Variant({ dataType: DataType.Int32, value: 12 }),
  });
}

async function main() {
  const port = parseInt(process.argv[2], 10);
  const pki = process.argv[3] || path.join(require("os").tmpdir(), `varnu-opcua-pki-${port}`);
  const maxSessions = parseInt(process.argv[4] || "0", 10) || undefined;
  const limits = {};
  for (const part of (process.argv[5] || "").split(",").filter((p) => p)) {
    const [name, value] = part.split("=");
    limits[name] = parseInt(value, 10);
  }
  const operationLimits = {};
  if (limits.read) operationLimits.maxNodesPerRead = limits.read;
  if (limits.write) operationLimits.maxNodesPerWrite = limits.write;
  if (limits.browse) operationLimits.maxNodesPerBrowse = limits.browse;
  if (limits.monitored) operationLimits.maxMonitoredItemsPerCall = limits.monitored;
  const serverCapabilities = { operationLimits };
  if (maxSessions) serverCapabilities.maxSessions = maxSessions;
  if (limits.cp) serverCapabilities.maxBrowseContinuationPoints = limits.cp;
  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pki, "server"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await serverCertificateManager.initialize();
  // X.509 user identities: any certificate is taken (the test makes its own).
  const userCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pki, "user"),
    automaticallyAcceptUnknownCertificate: true,
  });
  await userCertificateManager.initialize();
  const server = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    resourcePath: "/UA/Test",
    buildInfo: { productName: "varnu-test-peer", buildNumber: "1", buildDate: new Date() },
    serverCertificateManager,
    userCertificateManager,
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
    securityPolicies: [
      SecurityPolicy.None, SecurityPolicy.Basic128Rsa15, SecurityPolicy.Basic256, SecurityPolicy.Basic256Sha256,
      SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss,
    ],
    allowAnonymous: true,
    serverCapabilities,
    userManager: { isValidUser: (user, password) => user === "operator" && password === "secret-pw" },
  });
  await server.initialize();
  const ns = server.engine.addressSpace.getOwnNamespace();
  const objects = server.engine.addressSpace.rootFolder.objects;
  const plant = ns.addFolder(objects, { browseName: "Plant", nodeId: "s=Plant" });
  let counter = 0;
  ns.addVariable({
    componentOf: plant, browseName: "Counter", nodeId: "s=Counter", dataType: "Int32", minimumSamplingInterval: 100,
    value: { get: () => new Variant({ dataType: DataType.Int32, value: counter }) },
  });
  setInterval(() => { counter += 1; }, 100);
  const started = Date.now();
  ns.addVariable({
    componentOf: plant, browseName: "Ramp", nodeId: "s=Ramp", dataType: "Double", minimumSamplingInterval: 10,
    value: { get: () => new Variant({ dataType: DataType.Double, value: Math.floor((Date.now() - started) / 10) }) },
  });
  ns.addVariable({
    componentOf: plant, browseName: "Temperature", nodeId: "s=Temperature", dataType: "Double",
    value: new Variant({ dataType: DataType.Double, value: 21.5 }),
  });
  ns.addVariable({
    componentOf: plant, browseName: "Setpoint", nodeId: "s=Setpoint", dataType: "Double",
    accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite",
    value: new Variant({ dataType: DataType.Double, value: 0 }),
  });
  const bulk = ns.addFolder(plant, { browseName: "Bulk", nodeId: "s=Bulk" });
  for (let i = 0; i < kBulk; i++) {
    ns.addVariable({
      componentOf: bulk, browseName: `B${i}`, nodeId: `s=Bulk.${i}`, dataType: "Double",
      value: new Variant({ dataType: DataType.Double, value: i * 0.5 }),
    });
  }
  const fastFolder = ns.addFolder(plant, { browseName: "Fast", nodeId: "s=Fast" });
  const fast = [];
  for (let i = 0; i < 1000; i++) {
    fast.push(ns.addVariable({
      componentOf: fastFolder, browseName: `F${i}`, nodeId: `s=Fast.${i}`, dataType: "Int32",
      minimumSamplingInterval: 0,  // no sampling: every change is reported
      value: new Variant({ dataType: DataType.Int32, value: 0 }),
    }));
  }
  let storm = null, stormChanges = 0;
  const stormRound = () => {
    // One round changes every variable, then yields so the server can publish.
    for (const v of fast) {
      stormChanges += 1;
      v.setValueFromSource(new Variant({ dataType: DataType.Int32, value: stormChanges }));
    }
    storm = setImmediate(stormRound);
  };
  // A steady production of changes at a chosen rate: every 10 ms the changes due since the
  // start are made, so a late timer catches up instead of lowering the rate.
  let paced = null, pacedChanges = 0;
  const pace = (perSecond, variables, epoch) => {
    clearInterval(paced);
    paced = null;
    if (perSecond <= 0) return;
    const count = Math.min(Math.max(variables || fast.length, 1), fast.length);
    const since = epoch || Date.now(), before = epoch ? 0 : pacedChanges;
    if (epoch) pacedChanges = Math.floor(((Date.now() - since) * perSecond) / 1000);
    paced = setInterval(() => {
      const due = before + Math.floor(((Date.now() - since) * perSecond) / 1000);
      while (pacedChanges < due) {
        pacedChanges += 1;
        fast[pacedChanges % count].setValueFromSource(new Variant({ dataType: DataType.Int32, value: pacedChanges }));
      }
    }, 10);
  };
  addTypes(ns, objects);
  addDeep(ns, objects);
  addProvision(ns, objects);
  addGuarded(ns, objects);
  // Every ActivateSession that arrives, with the user it names, so that tests can show
  // a password never reached a server the client refused.
  server.on("request", (request) => {
    if (request.schema && request.schema.name === "ActivateSessionRequest") {
      const token = request.userIdentityToken;
      console.log(`ACTIVATE ${token && token.userName ? token.userName : "-"}`);
    }
  });
  await server.start();
  console.log(`READY ${port}`);

  // Fault injection for lose-publish: wraps how every channel sends a response.
  let losePublish = null;  // called once the response is swallowed
  const send = ServerSecureChannelLayer.prototype.send_response;
  ServerSecureChannelLayer.prototype.send_response = function (msgType, response, message, callback) {
    const data = response && response.notificationMessage && response.notificationMessage.notificationData;
    if (losePublish && response.schema && response.schema.name === "PublishResponse" && data && data.length > 0) {
      const done = losePublish;
      losePublish = null;
      console.log(`LOST ${response.notificationMessage.sequenceNumber}`);
      for (const endpoint of server.endpoints) endpoint.abruptlyInterruptChannels();
      if (callback) callback();
      done();
      return;
    }
    return send.call(this, msgType, response, message, callback);
  };

  const commands = {
    "remove-count": () => {
      const space = server.engine.addressSpace;
      space.getOwnNamespace().deleteNode(space.findNode("ns=1;s=Provision.Line1.Count"));
    },
    "drop-connections": () => { for (const endpoint of server.endpoints) endpoint.abruptlyInterruptChannels(); },
    "lose-publish": () => new Promise((done) => { losePublish = done; }),
    "storm-on": () => { if (!storm) storm = setImmediate(stormRound); },
    "storm-off": () => { clearImmediate(storm); storm = null; console.log(`STORM ${stormChanges}`); },
    "sessions": () => { console.log(`SESSIONS ${Object.keys(server.engine._sessions).length}`); },
    "drop-sessions": async () => {
      const engine = server.engine;
      for (const session of Object.values(engine._sessions)) {
        await engine.closeSession(session.authenticationToken, /* deleteSubscriptions */ false, "Forcing");
      }
    },
  };
  readline.createInterface({ input: process.stdin }).on("line", async (line) => {
    const [name, ...args] = line.trim().split(/\s+/);
    let command = commands[line.trim()];
    if (name === "tree" && args.length === 2) {
      command = () => {
        const ns = server.engine.addressSpace.getOwnNamespace();
        const top = ns.addFolder(server.engine.addressSpace.rootFolder.objects, { browseName: args[0], nodeId: `s=${args[0]}` });
        const count = Number(args[1]);
        for (let f = 0; f * 100 < count; f++) {
          const folder = ns.addFolder(top, { browseName: `F${f}`, nodeId: `s=${args[0]}.F${f}` });
          for (let v = f * 100; v < Math.min(count, (f + 1) * 100); v++) {
            ns.addVariable({
              componentOf: folder, browseName: `V${v}`, nodeId: `s=${args[0]}.V${v}`, dataType: "Double",
              value: new Variant({ dataType: DataType.Double, value: v }),
            });
          }
        }
      };
    }
    if (name === "remove" && args.length === 1) {
      command = () => {
        const space = server.engine.addressSpace;
        space.getOwnNamespace().deleteNode(space.findNode(`ns=1;s=${args[0]}`));
      };
    }
    if (name === "rate" && args.length >= 1) {
      command = () => {
        pace(Number(args[0]), Number(args[1] || 0), Number(args[2] || 0));
        if (Number(args[0]) <= 0) console.log(`RATE ${pacedChanges}`);
      };
    }
    if (!command) { console.log(`UNKNOWN ${line.trim()}`); return; }
    try { await command(); console.log(`DONE ${line.trim()}`); } catch (e) { console.log(`FAILED ${line.trim()} ${e}`); }
  });
  const stop = async () => { await server.shutdown(0); process.exit(0); };
  process.on("SIGTERM", stop);
  process.stdin.on("end", stop);
}

main().catch((e) => { console.error(e); process.exit(1); });
