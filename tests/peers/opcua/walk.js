// node-opcua's own client walking a tree as a recursive browse: from ROOT it follows
// HasComponent, Organizes and HasProperty forward (subtypes included), one Browse of the
// three and one Read of the node's attributes per node, children one after another.
//   node walk.js URL ROOT [LIMIT_S]   prints "WALKED <nodes> <seconds> <requests>", with
//                                     " PARTIAL" when it stopped at LIMIT_S seconds
const { OPCUAClient, BrowseDirection, AttributeIds, NodeClassMask, resolveNodeId } = require("node-opcua");

async function main() {
  const [url, root, limit] = process.argv.slice(2);
  const deadline = limit ? Date.now() + Number(limit) * 1000 : Infinity;
  let partial = false;
  const client = OPCUAClient.create({ endpointMustExist: false, requestedSessionTimeout: 600000 });
  await client.connect(url);
  const session = await client.createSession();
  const seen = new Set();
  let nodes = 0, requests = 0;
  const types = ["HasComponent", "Organizes", "HasProperty"];
  const attributes = [AttributeIds.NodeClass, AttributeIds.BrowseName, AttributeIds.Description,
    AttributeIds.AccessLevel, AttributeIds.DataType, AttributeIds.NodeId];
  const started = Date.now();
  async function visit(nodeId, level) {
    if (level > 10 || seen.has(nodeId.toString()) || partial) return;
    if (Date.now() > deadline) {
      partial = true;
      return;
    }
    seen.add(nodeId.toString());
    nodes += 1;
    requests += 2;
    await session.read(attributes.map((attributeId) => ({ nodeId, attributeId })));
    const results = await session.browse(types.map((referenceTypeId) => ({
      nodeId, referenceTypeId, browseDirection: BrowseDirection.Forward, includeSubtypes: true,
      nodeClassMask: NodeClassMask.Unspecified, resultMask: 63,
    })));
    for (const result of results) {
      const refs = [...(result.references || [])];
      for (let cp = result.continuationPoint; cp && cp.length > 0;) {
        requests += 1;
        const more = await session.browseNext(cp, false);
        refs.push(...(more.references || []));
        cp = more.continuationPoint;
      }
      for (const ref of refs) await visit(ref.nodeId, level + 1);
    }
  }
  await visit(resolveNodeId(root), 0);
  console.log(`WALKED ${nodes} ${((Date.now() - started) / 1000).toFixed(3)} ${requests}${partial ? " PARTIAL" : ""}`);
  await session.close();
  await client.disconnect();
}

main().catch((e) => { console.error(e); process.exit(1); });
