"use strict";
// The client of the OPC UA fan-out bench: one session on 127.0.0.1, one subscription over every node
// listed (monitored items created in batches), counting the data-change notifications it receives.
// Each item queues a few values, so two changes within one publishing interval are both counted.
//   node ua-client.js <helper folder> <url> <file of numeric ids in ns=1> <pki folder>
// Prints "ready" once every item is monitored; each "count" line on standard input is answered with
// "count <notifications so far>".
const path = require("node:path");
const fs = require("node:fs");
const readline = require("node:readline");
// node-opcua's own chatter goes to standard error; standard output carries the answers only.
for (const name of ["log", "info", "warn", "debug"])
    console[name] = (...args) => process.stderr.write(args.map(String).join(" ") + "\n");
const opcua = require(path.join(process.argv[2], "node_modules", "node-opcua"));

const [url, idsFile, pki] = process.argv.slice(3);
const BatchSize = 1000;
let notifications = 0;

async function main() {
    const ids = fs.readFileSync(idsFile, "utf8").split(/\s+/).filter(Boolean);
    const client = opcua.OPCUAClient.create({
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 5, initialDelay: 200, maxDelay: 1000 },
        securityPolicy: opcua.SecurityPolicy.None,
        securityMode: opcua.MessageSecurityMode.None,
        clientCertificateManager: new opcua.OPCUACertificateManager({
            rootFolder: pki,
            automaticallyAcceptUnknownCertificate: true
        }),
        requestedSessionTimeout: 60000,
        applicationName: "OrvikBenchClient",
        applicationUri: "urn:OrvikBenchClient"
    });
    await client.connect(url);
    const session = await client.createSession();
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: 100,
        requestedLifetimeCount: 600,
        requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 1
    });
    subscription.on("raw_notification", (message) => {
        for (const data of message.notificationData || [])
            if (data && data.monitoredItems) notifications += data.monitoredItems.length;
    });
    for (let i = 0; i < ids.length; i += BatchSize) {
        const items = ids.slice(i, i + BatchSize).map((id) => ({
            nodeId: opcua.resolveNodeId(`ns=1;i=${id}`),
            attributeId: opcua.AttributeIds.Value
        }));
        await opcua.ClientMonitoredItemGroup.create(subscription, items,
            { samplingInterval: 0, discardOldest: true, queueSize: 10 }, opcua.TimestampsToReturn.Neither);
    }
    process.stdout.write("ready\n");
    readline.createInterface({ input: process.stdin }).on("line", (line) => {
        if (line.trim() === "count") process.stdout.write(`count ${notifications}\n`);
    }).on("close", async () => {
        try { await session.close(); await client.disconnect(); } catch { /* going anyway */ }
        process.exit(0);
    });
}

main().catch((err) => {
    process.stderr.write(`ua-client: ${err.message}\n`);
    process.exit(1);
});
