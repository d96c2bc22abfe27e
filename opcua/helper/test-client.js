"use strict";
// An independent OPC UA client for the tests: one JSON command a line on standard input, one JSON
// answer a line on standard output. Only 127.0.0.1 is ever given to it.
const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");
const readline = require("node:readline");
// Answers are the lines that start with "@@"; node-opcua's own chatter goes to standard error.
for (const name of ["log", "info", "warn", "debug"])
    console[name] = (...args) => process.stderr.write(args.map(String).join(" ") + "\n");
const opcua = require("node-opcua");

let client = null;
let session = null;

async function disconnect() {
    if (session) {
        const s = session;
        session = null;
        try { await s.close(); } catch { /* already gone */ }
    }
    if (client) {
        const c = client;
        client = null;
        try { await c.disconnect(); } catch { /* already gone */ }
    }
}

const ApplicationName = "OrvikTestClient";
const ApplicationUri = "urn:OrvikTestClient";

// Certificates are made once per test build, each under its name in this folder of the build tree
// (--shared): a key takes a moment to make, and a minute on a loaded machine. Without it every store
// makes its own.
const sharedIndex = process.argv.indexOf("--shared");
const sharedRoot = sharedIndex > 0 ? process.argv[sharedIndex + 1] : undefined;

// The folder of the pair named name, made by make(folder) the first time. It is made in a folder of
// its own and renamed into place whole: test processes starting together, or one killed midway,
// never leave or take half of one.
async function sharedPair(name, make) {
    const folder = path.join(sharedRoot, name);
    if (fs.existsSync(folder)) return folder;
    const making = `${folder}.tmp${process.pid}`;
    fs.rmSync(making, { recursive: true, force: true });
    fs.mkdirSync(making, { recursive: true });
    await make(making);
    try {
        fs.renameSync(making, folder);
    } catch (err) {
        fs.rmSync(making, { recursive: true, force: true });
        if (!fs.existsSync(folder)) throw err;  // else another process made it first
    }
    return folder;
}

async function makeSelfSigned(folder, outputFile, details) {
    const cm = new opcua.OPCUACertificateManager({ rootFolder: folder, disableFileWatchers: true });
    await cm.initialize();
    try {
        await cm.createSelfSignedCertificate({ startDate: new Date(), validity: 3650, outputFile, ...details });
    } finally {
        await cm.dispose();
    }
}

// The client application's own pair, as node-opcua's client would make it.
async function makeClientPair(folder) {
    const hostname = opcua.getHostname();
    await makeSelfSigned(folder, path.join(folder, "own", "certs", "client_certificate.pem"), {
        applicationUri: ApplicationUri,
        dns: [hostname],
        subject: opcua.makeSubject(ApplicationName, hostname)
    });
}

function copyPair(from, to, certificateName) {
    for (const [file, mode] of [[path.join("own", "private", "private_key.pem"), 0o600],
                                [path.join("own", "certs", certificateName), 0o644]]) {
        fs.mkdirSync(path.dirname(path.join(to, file)), { recursive: true, mode: 0o700 });
        fs.copyFileSync(path.join(from, file), path.join(to, file));
        fs.chmodSync(path.join(to, file), mode);
    }
}

// The client's store in cmd.pki. A new store takes the shared certificate named cmd.certificate
// ("client" when not given): a test that needs clients told apart names theirs.
async function clientManager(cmd) {
    if (sharedRoot && !fs.existsSync(path.join(cmd.pki, "own", "private", "private_key.pem")))
        copyPair(await sharedPair(cmd.certificate || "client", makeClientPair), cmd.pki, "client_certificate.pem");
    return new opcua.OPCUACertificateManager({
        rootFolder: cmd.pki,
        automaticallyAcceptUnknownCertificate: true
    });
}

async function connect(cmd) {
    await disconnect();
    const options = {
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        securityPolicy: opcua.SecurityPolicy[cmd.policy || "None"],
        securityMode: opcua.MessageSecurityMode[cmd.mode || "None"],
        clientCertificateManager: await clientManager(cmd),
        requestedSessionTimeout: 10000,
        // As long as the test's own wait for an answer: node-opcua's 15 s would answer a write the
        // server still holds (a device that is slow to answer on a loaded machine) with its own
        // BadTimeout.
        defaultTransactionTimeout: 90000,
        // A server may revise the timeout to seconds; an idle session is kept with reads.
        keepSessionAlive: true,
        applicationName: ApplicationName,
        applicationUri: ApplicationUri
    };
    client = opcua.OPCUAClient.create(options);
    // An anonymous token even where the endpoint offers none (node-opcua's client would not send it,
    // other clients do): what the server says to it is the test.
    if (cmd.anonymousAnyway)
        client.createUserIdentityToken = (context, info, callback) =>
            callback(null, {
                userIdentityToken: new opcua.AnonymousIdentityToken({ policyId: "anonymous" }),
                userTokenSignature: {}
            });
    await client.connect(cmd.url);
    let identity = { type: opcua.UserTokenType.Anonymous };
    if (cmd.user !== undefined)
        identity = { type: opcua.UserTokenType.UserName, userName: cmd.user, password: cmd.password };
    else if (cmd.userCert !== undefined)
        identity = {
            type: opcua.UserTokenType.Certificate,
            certificateData: new crypto.X509Certificate(fs.readFileSync(cmd.userCert)).raw,
            privateKey: fs.readFileSync(cmd.userKey, "utf8")
        };
    session = await client.createSession(identity);
    return {};
}

// A client whose connection ends with the server: no reconnecting.
function oneShotClient(certificates, options = {}) {
    return opcua.OPCUAClient.create({
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0 },
        clientCertificateManager: certificates,
        applicationName: ApplicationName,
        applicationUri: ApplicationUri,
        ...options
    });
}

async function endpoints(cmd) {
    const c = oneShotClient(await clientManager(cmd));
    await c.connect(cmd.url);
    try {
        const list = await c.getEndpoints();
        return {
            endpoints: list.map((e) => ({
                policy: e.securityPolicyUri.split("#")[1],
                mode: opcua.MessageSecurityMode[e.securityMode],
                tokens: (e.userIdentityTokens || []).map((t) => opcua.UserTokenType[t.tokenType])
            }))
        };
    } finally {
        await c.disconnect();
    }
}

async function browse(cmd) {
    const ns = 1;
    const relativePath = "/Objects/" + cmd.path.map((p) => `${ns}:${p}`).join("/");
    const browsePath = opcua.makeBrowsePath("RootFolder", relativePath);
    const result = await session.translateBrowsePath(browsePath);
    if (!result.statusCode.isGood() || !result.targets || !result.targets.length)
        throw new Error(`browse ${relativePath}: ${result.statusCode.toString()}`);
    return { nodeId: result.targets[0].targetId.toString() };
}

// 64-bit integers as decimal texts, so that every value of theirs comes through exactly.
function int64Text(pair, signed) {
    let v = (BigInt(pair[0] >>> 0) << 32n) | BigInt(pair[1] >>> 0);
    if (signed && v >= 1n << 63n) v -= 1n << 64n;
    return v.toString();
}

function int64Pair(text) {
    let v = BigInt(text);
    if (v < 0n) v += 1n << 64n;
    return [Number(v >> 32n), Number(v & 0xffffffffn)];
}

function plain(value, dataType) {
    if (dataType === opcua.DataType.Int64 || dataType === opcua.DataType.UInt64)
        return int64Text(value, dataType === opcua.DataType.Int64);
    if (Array.isArray(value)) return value;
    if (value instanceof Date) return value.getTime() / 1000;
    if (value && typeof value === "object" && "text" in value) return value.text;
    return value;
}

async function read(cmd) {
    const dv = await session.read({ nodeId: cmd.nodeId, attributeId: opcua.AttributeIds.Value });
    return {
        value: dv.value ? plain(dv.value.value, dv.value.dataType) : null,
        dataType: dv.value ? opcua.DataType[dv.value.dataType] : null,
        status: dv.statusCode.value >>> 0,
        sourceTime: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null
    };
}

async function write(cmd) {
    const dataType = opcua.DataType[cmd.dataType];
    const wide = dataType === opcua.DataType.Int64 || dataType === opcua.DataType.UInt64;
    const value = wide
        ? { dataType, arrayType: opcua.VariantArrayType.Scalar, value: int64Pair(cmd.value) }
        : { dataType, value: cmd.value };
    const status = await session.write({ nodeId: cmd.nodeId, attributeId: opcua.AttributeIds.Value, value: { value } });
    return { status: status.value >>> 0 };
}

// The connections of the sessions opened beside the main one.
const extra = [];

// A session beside the main one, on a connection of its own that ends with the server or this client.
async function extraSession(url, certificates, sessionTimeout) {
    const c = oneShotClient(certificates, { requestedSessionTimeout: sessionTimeout });
    c.on("connection_lost", () => c.disconnect().catch(() => {}));
    await c.connect(url);
    extra.push(c);
    return c.createSession();
}

// Sessions beside the main one, each with a subscription (as a client application keeps them), until
// the server or this client ends; answers how many are open.
async function openSessions(cmd) {
    const certificates = await clientManager(cmd);
    for (let i = 0; i < cmd.count; i++) {
        const s = await extraSession(cmd.url, certificates, 60000);
        const subscription = await s.createSubscription2({
            requestedPublishingInterval: 100,
            requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 10,
            publishingEnabled: true
        });
        await subscription.monitor({ nodeId: "ns=0;i=2258", attributeId: opcua.AttributeIds.Value },
            { samplingInterval: 100, queueSize: 1 }, opcua.TimestampsToReturn.Both);
    }
    return { open: extra.length };
}

// A client that takes all it can: count sessions, each on a connection of its own, asking for long
// lives (an hour's session, a subscription of 7,200 intervals of 500 ms and 12,000 keep-alives),
// each with subscriptions until perSession are made or the server refuses one. Answers how many
// each holds, the first refusal and what the server granted.
async function hold(cmd) {
    const certificates = await clientManager(cmd);
    const held = [];
    let refused = "";
    let granted = null;
    for (let i = 0; i < cmd.count; i++) {
        const s = await extraSession(cmd.url, certificates, 3600000);
        let made = 0;
        for (; made < cmd.perSession; made++) {
            try {
                // node-opcua's client refuses to ask for keep-alives longer than the session's
                // timeout; other clients ask.
                opcua.ClientSubscription.ignoreNextWarning = true;
                const subscription = await s.createSubscription2({
                    requestedPublishingInterval: 500,
                    requestedLifetimeCount: 7200,
                    requestedMaxKeepAliveCount: 12000,
                    publishingEnabled: true
                });
                granted = granted || {
                    publishingInterval: subscription.publishingInterval,
                    lifetimeCount: subscription.lifetimeCount,
                    maxKeepAliveCount: subscription.maxKeepAliveCount,
                    sessionTimeout: s.timeout
                };
            } catch (err) {
                refused = refused || String(err && err.message ? err.message : err);
                break;
            }
        }
        held.push(made);
    }
    return { held, refused, granted };
}

// A connection with its secure channel open and no session; "lost" says whether it has ended.
const bare = [];
async function bareChannel(cmd) {
    const c = oneShotClient(await clientManager(cmd));
    const entry = { client: c, lost: false };
    c.on("connection_lost", () => { entry.lost = true; });
    c.on("close", () => { entry.lost = true; });
    await c.connect(cmd.url);
    bare.push(entry);
    return { index: bare.length - 1 };
}

// Values of the monitored item, in the order they were notified.
const notified = [];

// One subscription with one item on a node's value at the sampling interval asked for; answers the
// interval the server revised it to.
async function monitor(cmd) {
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: 50,
        requestedLifetimeCount: 1000,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 1
    });
    const item = await subscription.monitor({ nodeId: cmd.nodeId, attributeId: opcua.AttributeIds.Value },
        { samplingInterval: cmd.samplingInterval, discardOldest: true, queueSize: 100 },
        opcua.TimestampsToReturn.Both);
    item.on("changed", (dv) => notified.push(dv.value ? plain(dv.value.value, dv.value.dataType) : null));
    return { samplingInterval: item.monitoringParameters.samplingInterval };
}

// A self-signed certificate and its key for a certificate login (made once per test build under its
// subject's name), in folder.
async function makeUserCert(cmd) {
    const make = (folder) =>
        makeSelfSigned(folder, path.join(folder, "own", "certs", "user.pem"), {
            applicationUri: "urn:OrvikTestUser",
            subject: `/CN=${cmd.name}`,
            dns: []
        });
    if (sharedRoot) copyPair(await sharedPair(`user-${cmd.name}`, make), cmd.folder, "user.pem");
    else await make(cmd.folder);
    return {
        cert: path.join(cmd.folder, "own", "certs", "user.pem"),
        key: path.join(cmd.folder, "own", "private", "private_key.pem")
    };
}

function certInfo(cmd) {
    const pem = fs.readFileSync(cmd.file);
    const x509 = new crypto.X509Certificate(pem);
    return { bits: x509.publicKey.asymmetricKeyDetails.modulusLength, fingerprint: x509.fingerprint256 };
}

const commands = {
    connect,
    endpoints,
    browse,
    read,
    write,
    monitor,
    notified: async () => ({ values: notified }),
    certinfo: certInfo,
    makeusercert: makeUserCert,
    sessions: openSessions,
    hold,
    channel: bareChannel,
    channelLost: async (cmd) => ({ lost: bare[cmd.index].lost }),
    disconnect: async () => { await disconnect(); return {}; },
    quit: async () => { await disconnect(); setImmediate(() => process.exit(0)); return {}; }
};

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on("line", (line) => {
    chain = chain.then(async () => {
        let answer;
        try {
            const cmd = JSON.parse(line);
            answer = { ok: true, ...(await commands[cmd.op](cmd)) };
        } catch (err) {
            answer = { ok: false, error: String(err && err.message ? err.message : err) };
        }
        process.stdout.write("@@" + JSON.stringify(answer) + "\n");
    });
});
rl.on("close", () => { chain.then(disconnect).then(() => process.exit(0)); });
