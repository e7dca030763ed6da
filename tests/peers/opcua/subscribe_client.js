// The node-opcua client's side of the monitoring benchmark: one subscription on COUNT
// variables Fast.0.. (publishing interval PUBLISH_MS, sampling 0, queue QUEUE), each change
// turned into a JSON reading as a gateway would forward it, for SECONDS after a one-second
// warm-up. Prints one JSON line with the changes per second and the CPU time per change.
//   node subscribe_client.js URL COUNT SECONDS PUBLISH_MS QUEUE
const { OPCUAClient, AttributeIds, ClientSubscription, ClientMonitoredItemGroup, TimestampsToReturn } = require("node-opcua");

async function main() {
  const [url, countText, secondsText, publishText, queueText] = process.argv.slice(2);
  const count = parseInt(countText, 10), seconds = parseFloat(secondsText);
  const client = OPCUAClient.create({ endpointMustExist: false });
  await client.connect(url);
  const session = await client.createSession();
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: parseInt(publishText, 10), requestedLifetimeCount: 10000,
    requestedMaxKeepAliveCount: 50, maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 0,
  });
  const items = [];
  for (let i = 0; i < count; i++) items.push({ nodeId: `ns=1;s=Fast.${i}`, attributeId: AttributeIds.Value });
  const group = ClientMonitoredItemGroup.create(subscription, items,
    { samplingInterval: 0, queueSize: parseInt(queueText, 10), discardOldest: true }, TimestampsToReturn.Both);
  let changes = 0, counting = false, batch = [];
  group.on("changed", (item, value) => {
    batch.push({ nodeid: item.itemToMonitor.nodeId.toString(), value: value.value.value, mongoid: "", timestamp: Date.now(), path: "" });
    if (batch.length >= 1000) { JSON.stringify(batch); batch = []; }
    if (counting) changes += 1;
  });
  await new Promise((r) => setTimeout(r, 1000));
  counting = true;
  const cpuStart = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const cpu = process.cpuUsage(cpuStart);
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  counting = false;
  console.log(JSON.stringify({
    changes_per_s: changes / elapsed,
    cpu_us_per_change: changes > 0 ? (cpu.user + cpu.system) / changes : 0,
  }));
  await subscription.terminate();
  await session.close();
  await client.disconnect();
}

main().catch((e) => { console.error(e); process.exit(1); });
