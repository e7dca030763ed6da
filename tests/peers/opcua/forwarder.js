// The alternative a gateway's user could build in an afternoon, as the pipeline benchmark's
// baseline: node-opcua's client subscribed to COUNT variables Fast.0.. in SUBSCRIPTIONS
// subscriptions of one session (sampling 0, publishing every PUBLISH_MS), every change forwarded as a JSON reading to the exchange
// "vrn-box" with routing key "vrn.box.receive" through a confirm channel (amqplib), in
// bodies of up to BATCH readings sent every PUBLISH_MS; no store: what the broker does not
// confirm is counted as lost. Prints "READY" once subscribed, then every second one JSON line
// with the changes taken and the readings confirmed so far; ends on SIGTERM.
//   node forwarder.js OPCUA_URL AMQP_URL COUNT SUBSCRIPTIONS PUBLISH_MS BATCH
const { OPCUAClient, AttributeIds, ClientSubscription, ClientMonitoredItemGroup, TimestampsToReturn } = require("node-opcua");
const amqp = require("amqplib");

async function main() {
  const [opcuaUrl, amqpUrl, countText, subscriptionsText, publishText, batchText] = process.argv.slice(2);
  const count = parseInt(countText, 10), subscriptions = Math.max(1, parseInt(subscriptionsText, 10));
  const publishMs = parseInt(publishText, 10), batchMax = parseInt(batchText, 10);
  const broker = await amqp.connect(amqpUrl);
  const channel = await broker.createConfirmChannel();
  const client = OPCUAClient.create({ endpointMustExist: false });
  await client.connect(opcuaUrl);
  const session = await client.createSession();
  let pending = [], taken = 0, confirmed = 0, lost = 0;
  const made = [];
  const per = Math.ceil(count / subscriptions);
  for (let first = 0; first < count; first += per) {
    const subscription = ClientSubscription.create(session, {
      requestedPublishingInterval: publishMs, requestedLifetimeCount: 10000,
      requestedMaxKeepAliveCount: 50, maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 0,
    });
    made.push(subscription);
    const items = [], ids = [];
    for (let i = first; i < Math.min(first + per, count); i++) {
      items.push({ nodeId: `ns=1;s=Fast.${i}`, attributeId: AttributeIds.Value });
      ids.push(`dp-fast-${i}`);
    }
    const group = ClientMonitoredItemGroup.create(subscription, items,
      { samplingInterval: 0, queueSize: 1000, discardOldest: true }, TimestampsToReturn.Both);
    group.on("changed", (item, value, index) => {
      pending.push({ value: value.value.value, id: ids[index], timestamp: Date.now() });
      taken += 1;
    });
  }
  const flush = () => {
    while (pending.length > 0) {
      const body = pending.length > batchMax ? pending.splice(0, batchMax) : pending;
      if (body === pending) pending = [];
      channel.publish("vrn-box", "vrn.box.receive", Buffer.from(JSON.stringify(body)),
        { contentType: "application/json" }, (err) => { if (err) lost += body.length; else confirmed += body.length; });
    }
  };
  const flusher = setInterval(flush, publishMs);
  const reporter = setInterval(() => console.log(JSON.stringify({ taken, confirmed, lost })), 1000);
  console.log("READY");
  const stop = async () => {
    clearInterval(flusher);
    clearInterval(reporter);
    try {
      for (const subscription of made) await subscription.terminate();
      await session.close();
      await client.disconnect();
    } catch (e) { /* ending anyway */ }
    try { await channel.close(); await broker.close(); } catch (e) { /* ending anyway */ }
    process.exit(0);
  };
  process.on("SIGTERM", stop);
}

main().catch((e) => { console.error(e); process.exit(1); });
