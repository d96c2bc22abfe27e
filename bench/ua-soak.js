"use strict";
// The OPC UA client of the soak: one session on 127.0.0.1 with one subscription over every node listed,
// writes on request, and a new connection, session and subscription whenever the server goes away
// (the soak kills the server's helper; the new one is a new server to a client).
//   node ua-soak.js <helper folder> <url> <file of numeric ids in ns=1> <pki folder>
// Standard input, one command a line:
//   count                         answered "count <notifications so far>"
//   write <seq> <id> <value>      a UInt16 written to ns=1;i=<id>; answered "wrote <seq> <status>"
//                                 (the status code as a number), "wrote <seq> error <text>" when
//                                 the request failed, "wrote <seq> nosession" when it was not sent
// Standard output also carries "up" once every item is monitored and "down" when the connection is lost.
const path = require("node:path");
const fs = require("node:fs");
const readline = require("node:readline");
// node-opcua's own chatter goes to standard error; standard output carries the answers only.
for (const name of ["log", "info", "warn", "debug"])
    console[name] = (...args) => process.stderr.write(args.map(String).join(" ") + "\n");
const opcua = require(path.join(process.argv[2], "node_modules", "node-opcua"));

const [url, idsFile, pki] = process.argv.slice(3);
const BatchSize = 1000;
const WriteTimeoutMs = 20000;
let notifications = 0;
let session = null;
let quitting = false;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const say = (line) => process.stdout.write(line + "\n");

const certificates = new opcua.OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: true });

// One connection's life: resolves when it is lost (or never made).
async function serveOnce(ids) {
    const client = opcua.OPCUAClient.create({
        endpointMustExist: false,
        // Reconnection is this script's: a restarted helper knows neither the session nor the subscription.
        connectionStrategy: { maxRetry: 0, initialDelay: 200, maxDelay: 500 },
        securityPolicy: opcua.SecurityPolicy.None,
        securityMode: opcua.MessageSecurityMode.None,
        clientCertificateManager: certificates,
        requestedSessionTimeout: 60000,
        applicationName: "OrvikSoakClient",
        applicationUri: "urn:OrvikSoakClient"
    });
    let lost;
    const gone = new Promise((resolve) => { lost = resolve; });
    client.on("connection_lost", () => lost());
    client.on("close", () => lost());
    try {
        await client.connect(url);
        const s = await client.createSession();
        const subscription = await s.createSubscription2({
            requestedPublishingInterval: 200,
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
        session = s;
        say("up");
        await gone;
    } catch (err) {
        process.stderr.write(`ua-soak: ${err.message}\n`);
    }
    if (session) say("down");
    session = null;
    try { await client.disconnect(); } catch { /* already gone */ }
}

async function write(seq, id, value) {
    const s = session;
    if (!s) return say(`wrote ${seq} nosession`);
    let timer;
    try {
        const status = await Promise.race([
            s.write({
                nodeId: opcua.resolveNodeId(`ns=1;i=${id}`),
                attributeId: opcua.AttributeIds.Value,
                value: { value: { dataType: opcua.DataType.UInt16, value: Number(value) } }
            }),
            new Promise((_, reject) => { timer = setTimeout(() => reject(new Error("timeout")), WriteTimeoutMs); })
        ]);
        say(`wrote ${seq} ${status.value >>> 0}`);
    } catch (err) {
        say(`wrote ${seq} error ${String(err.message).split("\n")[0]}`);
    } finally {
        clearTimeout(timer);
    }
}

async function main() {
    const ids = fs.readFileSync(idsFile, "utf8").split(/\s+/).filter(Boolean);
    await certificates.initialize();
    readline.createInterface({ input: process.stdin }).on("line", (line) => {
        const words = line.trim().split(/\s+/);
        if (words[0] === "count") say(`count ${notifications}`);
        else if (words[0] === "write" && words.length === 4) write(words[1], words[2], words[3]);
    }).on("close", () => {
        quitting = true;
        setTimeout(() => process.exit(0), 200);
    });
    while (!quitting) {
        await serveOnce(ids);
        if (!quitting) await sleep(300);
    }
}

main().catch((err) => {
    process.stderr.write(`ua-soak: ${err.message}\n`);
    process.exit(1);
});
