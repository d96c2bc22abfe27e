"use strict";
// Client mode of the helper: the program's connections to foreign OPC UA servers. Same channel as
// the server mode (fd 3, frames of a 4-byte little-endian length and a UTF-8 JSON body).
//
// In:  {t:"clients", pki, ownCert, ownKey, clients:[{h, url, session, user, password, cert, key,
//        name, initperiod, timeout, sesstimeout, checkperiod, policies, maxmon, utoken, secmode,
//        items:[{h, ns, idType, id, sampling, queue, discard, filter, trigger, deadtype, deadband}]}]}
//      {t:"write", c, id, items:[[handle, type, value]]}
//      {t:"browse", id, client:{...as above}, node:{ns, idType, id}|null, one, pki, ownCert, ownKey}
//      {t:"trust", id, yes}              the answer to "untrusted"
//      {t:"cancelBrowse", id}
// Out: {t:"state", c, up}            the client's session is up or gone
//      {t:"values", v:[[handle, type, value, status, timeMs]]}   type 255: no value
//      {t:"writeDone", c, id, s:[status per item]}
//      {t:"log", source, text}
//      {t:"browseMsg", id, text}         an error of the browse, for the user
//      {t:"untrusted", id, desc}         the server certificate is not trusted: trust it?
//      {t:"browseDone", id, ok, xml}
// Values travel in the JSON form of the server mode: numbers, 64-bit integers as decimal texts,
// non-finite floats as "NaN"/"Infinity"/"-Infinity", texts as UTF-8, date-times as seconds since 1970.
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const crypto = require("node:crypto");

const MAX_FRAME = 64 * 1024 * 1024;

const Texts = {
    connectFailed: (url, error) => `Не удалось подключиться к ${url}: ${error}`,
    connected: (url, policy, mode) => `Подключено к ${url} (${policy}, ${mode})`,
    lost: (url) => `Связь с ${url} потеряна`,
    statusFailed: (error) => `Сервер не ответил на запрос состояния: ${error}`,
    issuedToken: "вход по выданному маркеру (issued token) не поддерживается",
    noEndpoint: (mode, mask) => `сервер не предлагает конечной точки с режимом ${mode} и политиками (маска ${mask})`,
    itemFailed: (node, status) => `Узел ${node} не подписан: ${status}`,
    badNode: (node) => `Неверный идентификатор узла ${node}`,
    certificateRejected: (subject, folder) =>
        `Сертификат сервера "${subject}" отклонён и помещён в папку ${folder}`,
    unhandled: (error) => `Необработанная ошибка клиента OPC UA: ${error}`,
    browseFailed: (url, error) => `Не удалось получить список тегов сервера ${url}: ${error}`,
    certificateDescription: (subject, issuer, thumbprint) =>
        `${subject}; издатель: ${issuer}; отпечаток: ${thumbprint}`
};

function argValue(name) {
    const i = process.argv.indexOf(name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

const channel = new net.Socket({ fd: Number(argValue("--fd") ?? 3), readable: true, writable: true });

function send(message) {
    const body = Buffer.from(JSON.stringify(message), "utf8");
    const head = Buffer.alloc(4);
    head.writeUInt32LE(body.length, 0);
    channel.write(Buffer.concat([head, body]));
}

function log(source, text) {
    send({ t: "log", source: source || "", text: String(text) });
}

let received = Buffer.alloc(0);
channel.on("data", (chunk) => {
    received = received.length ? Buffer.concat([received, chunk]) : chunk;
    while (received.length >= 4) {
        const size = received.readUInt32LE(0);
        if (size > MAX_FRAME) process.exit(3);
        if (received.length < 4 + size) break;
        const body = received.subarray(4, 4 + size);
        received = received.subarray(4 + size);
        let message;
        try {
            message = JSON.parse(body.toString("utf8"));
        } catch {
            process.exit(3);
        }
        try {
            dispatch(message);
        } catch (err) {
            log("", Texts.unhandled(err && err.message ? err.message : err));
        }
    }
});
channel.on("close", () => shutdown());
channel.on("error", () => shutdown());
process.on("uncaughtException", (err) => log("", Texts.unhandled(err && err.stack ? err.stack : err)));
process.on("unhandledRejection", (err) => log("", Texts.unhandled(err && err.stack ? err.stack : err)));

const opcua = require("node-opcua");
const {
    OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, AttributeIds, TimestampsToReturn,
    DataChangeFilter, DataChangeTrigger, DeadbandType, DataType, Variant, VariantArrayType, LocalizedText,
    StatusCodes, OPCUACertificateManager, NodeId, NodeIdType, NodeClass, BrowseDirection, resolveNodeId
} = opcua;
const { readCertificate, readPrivateKey, split_der } = require("node-opcua-crypto");

const clients = [];
let settings = null;
let certificateManager = null;
let certificateManagerReady = null;
let stopping = false;

// ---- certificates ------------------------------------------------------------------------------

function certificateSubject(chain) {
    try {
        const first = Array.isArray(chain) ? chain[0] : chain;
        return new crypto.X509Certificate(first).subject.split("\n").join(", ");
    } catch {
        return "?";
    }
}

// Server certificates are checked against <pki>/trusted/certs; refused ones land in
// <pki>/untrusted/certs, where the server side keeps the client certificates it refused.
function makeCertificateManager(rootFolder) {
    class TCertificateManager extends OPCUACertificateManager {
        get rejectedFolder() {
            return path.join(this.rootDir, "untrusted", "certs");
        }
        async checkCertificate(chain) {
            const status = await super.checkCertificate(chain);
            if (status && status.equals(StatusCodes.BadCertificateUntrusted))
                log("", Texts.certificateRejected(certificateSubject(chain), this.rejectedFolder));
            return status;
        }
    }
    fs.mkdirSync(path.join(rootFolder, "untrusted", "certs"), { recursive: true });
    fs.mkdirSync(path.join(rootFolder, "trusted", "certs"), { recursive: true });
    return new TCertificateManager({ rootFolder, automaticallyAcceptUnknownCertificate: false });
}

// The connection's own files, else the program's OPC UA certificate when it exists.
function certificateFiles(cfg) {
    if (cfg.cert && cfg.key) return { certificateFile: cfg.cert, privateKeyFile: cfg.key };
    if (settings.ownCert && settings.ownKey && fs.existsSync(settings.ownCert) && fs.existsSync(settings.ownKey))
        return { certificateFile: settings.ownCert, privateKeyFile: settings.ownKey };
    return {};
}

// ---- values ------------------------------------------------------------------------------------

const NoValue = 255;

function int64Text(v, signed) {
    if (!Array.isArray(v)) return String(v);
    let n = (BigInt(v[0] >>> 0) << 32n) | BigInt(v[1] >>> 0);
    if (signed && n >= 1n << 63n) n -= 1n << 64n;
    return n.toString();
}

function int64Pair(text) {
    let n = BigInt(String(text));
    if (n < 0n) n += 1n << 64n;
    return [Number((n >> 32n) & 0xffffffffn), Number(n & 0xffffffffn)];
}

// A received Variant as [type code, value]: the built-in type id less one (LocalizedText 20).
function fromVariant(variant) {
    if (!variant || variant.arrayType !== VariantArrayType.Scalar) return [NoValue, null];
    const v = variant.value;
    if (v === null || v === undefined) return [NoValue, null];
    const id = variant.dataType;
    switch (id) {
        case DataType.Boolean: return [0, !!v];
        case DataType.SByte: case DataType.Byte: case DataType.Int16: case DataType.UInt16:
        case DataType.Int32: case DataType.UInt32:
            return [id - 1, Number(v)];
        case DataType.Int64: return [7, int64Text(v, true)];
        case DataType.UInt64: return [8, int64Text(v, false)];
        case DataType.Float: case DataType.Double:
            return [id - 1, Number.isFinite(v) ? v : String(v)];
        case DataType.String: return [11, String(v)];
        case DataType.DateTime:
            return v instanceof Date && !isNaN(v.getTime()) ? [12, Math.floor(v.getTime() / 1000)] : [NoValue, null];
        case DataType.LocalizedText: return [20, String(v.text ?? "")];
        default: return [NoValue, null];
    }
}

// A written value (JSON form of its type code) to a Variant.
function toVariant(type, v) {
    switch (type) {
        case 0: return new Variant({ dataType: DataType.Boolean, value: !!v });
        case 7: case 8:
            return new Variant({ dataType: type === 7 ? DataType.Int64 : DataType.UInt64,
                                 arrayType: VariantArrayType.Scalar, value: int64Pair(v) });
        case 9: case 10:
            return new Variant({ dataType: type === 9 ? DataType.Float : DataType.Double,
                                 value: typeof v === "string" ? Number(v) : v });
        case 11: return new Variant({ dataType: DataType.String, value: String(v) });
        case 20: return new Variant({ dataType: DataType.LocalizedText, value: new LocalizedText({ text: String(v) }) });
        case 12: case 130: return new Variant({ dataType: DataType.DateTime, value: new Date(Number(v) * 1000) });
        default: return new Variant({ dataType: type + 1, value: Number(v) });
    }
}

// Values of one turn of the event loop go as one message.
let pendingValues = null;
function queueValue(record) {
    if (!pendingValues) {
        pendingValues = [];
        setImmediate(() => {
            const v = pendingValues;
            pendingValues = null;
            send({ t: "values", v });
        });
    }
    pendingValues.push(record);
}

function onValue(handle, dataValue) {
    const [type, value] = fromVariant(dataValue.value);
    const time = dataValue.sourceTimestamp || dataValue.serverTimestamp;
    const ms = time instanceof Date && !isNaN(time.getTime()) ? Math.max(0, time.getTime()) : 0;
    queueValue([handle, type, value, dataValue.statusCode.value >>> 0, ms]);
}

// ---- one client --------------------------------------------------------------------------------

const Modes = [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt];
const PolicyBits = [
    [SecurityPolicy.None, 1], [SecurityPolicy.Basic128Rsa15, 2], [SecurityPolicy.Basic256, 4],
    [SecurityPolicy.Basic256Sha256, 8], [SecurityPolicy.Aes128_Sha256_RsaOaep, 16],
    [SecurityPolicy.Aes256_Sha256_RsaPss, 32]
];
function policyBit(uri) {
    const found = PolicyBits.find(([p]) => p === uri);
    return found ? found[1] : 0;
}

const QuietSocketLimit = 60000;

function clientOptions(cfg, mode, policy) {
    return {
        applicationName: "Orvik",
        applicationUri: `urn:${os.hostname()}:Orvik:OPCUAClient`,
        // node-opcua names the session after the client
        clientName: cfg.session || cfg.name,
        endpointMustExist: false,
        securityMode: mode,
        securityPolicy: policy,
        clientCertificateManager: certificateManager,
        ...certificateFiles(cfg),
        // Reconnection is ours, every "initperiod".
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        requestedSessionTimeout: cfg.sesstimeout,
        defaultTransactionTimeout: cfg.timeout,
        // How long the socket may stay silent, which is not the request time-out: while values stand
        // still only the subscription's keep-alive (ten publishing intervals, up to 10 s) passes, and
        // a shorter limit drops a healthy session until the next "initperiod".
        transportTimeout: Math.max(QuietSocketLimit, cfg.timeout),
        keepSessionAlive: false
    };
}

// Security None needs no discovery; otherwise the offered endpoint of the asked mode with the
// strongest security among the policies of the mask.
async function chooseSecurity(cfg) {
    const mode = Modes[cfg.secmode] ?? MessageSecurityMode.None;
    if (mode === MessageSecurityMode.None) return { mode, policy: SecurityPolicy.None };
    const probe = OPCUAClient.create(clientOptions(cfg, MessageSecurityMode.None, SecurityPolicy.None));
    let endpoints = [];
    try {
        await probe.connect(cfg.url);
        endpoints = await probe.getEndpoints();
    } finally {
        await probe.disconnect().catch(() => {});
    }
    let best = null;
    for (const e of endpoints) {
        if (e.securityMode !== mode || !(policyBit(e.securityPolicyUri) & cfg.policies)) continue;
        if (!best || e.securityLevel > best.securityLevel) best = e;
    }
    if (!best) throw new Error(Texts.noEndpoint(MessageSecurityMode[mode], cfg.policies));
    return { mode, policy: best.securityPolicyUri, serverCertificate: best.serverCertificate };
}

function identity(cfg) {
    switch (cfg.utoken) {
        case 1: return { type: UserTokenType.UserName, userName: cfg.user, password: cfg.password };
        case 2: return { type: UserTokenType.Certificate, certificateData: readCertificate(cfg.cert),
                         privateKey: readPrivateKey(cfg.key) };
        case 3: throw new Error(Texts.issuedToken);
        default: return { type: UserTokenType.Anonymous };
    }
}

function nodeIdOf(item) {
    if (item.idType === 0) return new NodeId(NodeIdType.NUMERIC, item.id >>> 0, item.ns);
    return new NodeId(NodeIdType.STRING, String(item.id), item.ns);
}

function monitoringParameters(item) {
    const p = { samplingInterval: item.sampling, discardOldest: !!item.discard, queueSize: item.queue };
    if (item.filter)
        p.filter = new DataChangeFilter({
            trigger: [DataChangeTrigger.Status, DataChangeTrigger.StatusValue,
                      DataChangeTrigger.StatusValueTimestamp][item.trigger] ?? DataChangeTrigger.StatusValue,
            deadbandType: [DeadbandType.None, DeadbandType.Absolute, DeadbandType.Percent][item.deadtype] ??
                DeadbandType.None,
            deadbandValue: item.deadband
        });
    return p;
}

function setUp(c, up) {
    if (c.up === up) return;
    c.up = up;
    send({ t: "state", c: c.cfg.h, up });
}

function logOnce(c, text) {
    if (c.lastLog === text) return;
    c.lastLog = text;
    log(c.cfg.name, text);
}

async function open(c, generation) {
    const cfg = c.cfg;
    const { mode, policy } = await chooseSecurity(cfg);
    const client = OPCUAClient.create(clientOptions(cfg, mode, policy));
    c.client = client;
    const gone = () => lost(c, generation);
    client.on("connection_lost", gone);
    client.on("close", gone);
    await client.connect(cfg.url);
    if (generation !== c.generation) return;
    const session = await client.createSession(identity(cfg));
    c.session = session;
    session.on("session_closed", gone);
    if (generation !== c.generation) return;
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: Math.max(50, Math.min(...cfg.items.map((i) => i.sampling), 1000)),
        requestedLifetimeCount: 1000,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 1
    });
    subscription.on("terminated", gone);
    // Subscribed in chunks of "maxmonitems"; items of one chunk with the same parameters go as one group.
    const chunk = Math.max(1, cfg.maxmon || 100);
    for (let start = 0; start < cfg.items.length; start += chunk) {
        const byParameters = new Map();
        for (const item of cfg.items.slice(start, start + chunk)) {
            const key = JSON.stringify(monitoringParameters(item));
            if (!byParameters.has(key)) byParameters.set(key, []);
            byParameters.get(key).push(item);
        }
        for (const items of byParameters.values()) {
            if (generation !== c.generation) return;
            const group = await subscription.monitorItems(
                items.map((item) => ({ nodeId: nodeIdOf(item), attributeId: AttributeIds.Value })),
                monitoringParameters(items[0]), TimestampsToReturn.Both);
            group.on("changed", (monitoredItem, dataValue, index) => onValue(items[index].h, dataValue));
            group.monitoredItems.forEach((m, k) => {
                const result = m.statusCode;
                if (result && result.isNotGood && result.isNotGood())
                    log(cfg.name, Texts.itemFailed(nodeIdOf(items[k]).toString(), result.name));
            });
        }
    }
    if (generation !== c.generation) return;
    c.lastLog = null;
    log(cfg.name, Texts.connected(cfg.url, policy.split("#").pop(), MessageSecurityMode[mode]));
    setUp(c, true);
    if (cfg.checkperiod > 0) c.checkTimer = setInterval(() => check(c, generation), cfg.checkperiod);
}

async function check(c, generation) {
    if (generation !== c.generation || !c.session || c.checking) return;
    c.checking = true;
    try {
        // Server_ServerStatus_State
        const dv = await c.session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
        if (dv.statusCode.isNotGood()) throw new Error(dv.statusCode.name);
    } catch (err) {
        if (generation === c.generation) {
            log(c.cfg.name, Texts.statusFailed(err && err.message ? err.message : err));
            lost(c, generation);
        }
    } finally {
        c.checking = false;
    }
}

async function close(c) {
    clearInterval(c.checkTimer);
    c.checkTimer = null;
    const client = c.client, session = c.session;
    c.client = null;
    c.session = null;
    if (session) await session.close(true).catch(() => {});
    if (client) await client.disconnect().catch(() => {});
}

function lost(c, generation) {
    if (generation !== c.generation || stopping) return;
    c.generation++;
    if (c.up) log(c.cfg.name, Texts.lost(c.cfg.url));
    setUp(c, false);
    close(c).finally(() => schedule(c));
}

function schedule(c) {
    if (stopping) return;
    clearTimeout(c.timer);
    c.timer = setTimeout(() => connect(c), Math.max(100, c.cfg.initperiod || 0));
}

async function connect(c) {
    if (stopping) return;
    const generation = ++c.generation;
    try {
        await open(c, generation);
    } catch (err) {
        if (generation !== c.generation || stopping) return;
        c.generation++;
        logOnce(c, Texts.connectFailed(c.cfg.url, err && err.message ? err.message : err));
        setUp(c, false);
        await close(c);
        schedule(c);
    }
}

async function write(message) {
    const c = clients.find((x) => x.cfg.h === message.c);
    const items = Array.isArray(message.items) ? message.items : [];
    let statuses = items.map(() => StatusCodes.Bad.value);
    if (c && c.session && c.up) {
        try {
            const result = await c.session.write(items.map(([h, type, value]) => ({
                nodeId: c.nodes.get(h), attributeId: AttributeIds.Value, value: { value: toVariant(type, value) }
            })));
            statuses = (Array.isArray(result) ? result : [result]).map((s) => s.value >>> 0);
        } catch {
            // every item stays Bad
        }
    }
    send({ t: "writeDone", c: message.c, id: message.id, s: statuses });
}

// ---- browsing ----------------------------------------------------------------------------------

const MaxBrowseDepth = 32;
const VariablesPerRead = 300;
const browses = new Map(); // id -> {cancelled, answer}

// One store for the clients and the browses of this process.
function useCertificateManager(message) {
    if (!settings) settings = { pki: message.pki, ownCert: message.ownCert, ownKey: message.ownKey };
    if (!certificateManager) {
        certificateManager = makeCertificateManager(message.pki);
        certificateManagerReady = certificateManager.initialize();
    }
    return certificateManagerReady;
}

class TQuietError extends Error {}

function oneLine(text) {
    return String(text).split("\n").join(", ");
}

function describeCertificate(der) {
    try {
        const x = new crypto.X509Certificate(split_der(der)[0]);
        return Texts.certificateDescription(oneLine(x.subject), oneLine(x.issuer), x.fingerprint.replace(/:/g, ""));
    } catch {
        return "?";
    }
}

function xmlText(value) {
    return String(value ?? "")
        // characters XML 1.0 cannot carry
        .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/g, "")
        .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
        .replace(/\t/g, "&#9;").replace(/\n/g, "&#10;").replace(/\r/g, "&#13;");
}

function attributes(pairs) {
    return pairs.filter(([, v]) => v !== undefined).map(([k, v]) => ` ${k}="${xmlText(v)}"`).join("");
}

// The identifier type as the program numbers them: 0 numeric, 3 string, 4 GUID, 5 byte string.
function identifier(nodeId) {
    switch (nodeId.identifierType) {
        case NodeIdType.NUMERIC: return [0, nodeId.value];
        case NodeIdType.STRING: return [3, nodeId.value];
        case NodeIdType.GUID: return [4, nodeId.value];
        default: return [5, Buffer.isBuffer(nodeId.value) ? nodeId.value.toString("base64") : ""];
    }
}

function nodeAttributes(ref) {
    const [idtype, ident] = identifier(ref.nodeId);
    return [["name", ref.displayName && ref.displayName.text ? ref.displayName.text : ref.browseName.name],
            ["index", ref.nodeId.namespace], ["idtype", idtype], ["ident", ident]];
}

function checkCancelled(state) {
    if (state.cancelled) throw new TQuietError("cancelled");
}

async function browseChildren(session, nodeId, state) {
    checkCancelled(state);
    let result = await session.browse({
        nodeId, referenceTypeId: "HierarchicalReferences", includeSubtypes: true,
        browseDirection: BrowseDirection.Forward, nodeClassMask: NodeClass.Object | NodeClass.Variable,
        resultMask: 63
    });
    if (result.statusCode.isNotGood()) throw new Error(result.statusCode.name);
    let references = result.references || [];
    while (result.continuationPoint && result.continuationPoint.length) {
        checkCancelled(state);
        result = await session.browseNext(result.continuationPoint, false);
        if (result.statusCode.isNotGood()) throw new Error(result.statusCode.name);
        references = references.concat(result.references || []);
    }
    return references;
}

// "accesslevel", "type" and "desc" of the variables, in reads of a bounded size.
async function variableDetails(session, variables, state) {
    const details = [];
    for (let start = 0; start < variables.length; start += VariablesPerRead) {
        checkCancelled(state);
        const chunk = variables.slice(start, start + VariablesPerRead);
        const reads = [];
        for (const ref of chunk)
            for (const attributeId of [AttributeIds.AccessLevel, AttributeIds.DataType, AttributeIds.Description,
                                       AttributeIds.ValueRank])
                reads.push({ nodeId: ref.nodeId, attributeId });
        const values = await session.read(reads);
        for (let k = 0; k < chunk.length; ++k) {
            const [access, dataType, description, rank] = values.slice(4 * k, 4 * k + 4);
            const good = (dv) => dv && dv.statusCode.isGood() && dv.value && dv.value.value !== null;
            let type;
            // Built-in types less one; any other type is passed on for the reader to drop. Arrays
            // (a value rank of 0 or more) carry no type: the clients read scalars only.
            const scalar = !good(rank) || Number(rank.value.value) < 0;
            if (scalar && good(dataType) && dataType.value.value.namespace === 0 &&
                dataType.value.value.identifierType === NodeIdType.NUMERIC)
                type = dataType.value.value.value - 1;
            details.push({
                accesslevel: good(access) ? Number(access.value.value) : undefined,
                type,
                desc: good(description) ? description.value.value.text ?? "" : ""
            });
        }
    }
    return details;
}

// The elements below a node: groups (with their contents when whole) and values, each node once.
async function browseLevel(session, nodeId, depthLeft, whole, visited, state) {
    const references = await browseChildren(session, nodeId, state);
    const entries = [];
    const variables = [];
    for (const ref of references) {
        if (ref.nodeId.serverIndex) continue;
        const key = ref.nodeId.toString();
        if (visited.has(key)) continue;
        visited.add(key);
        if (ref.nodeClass === NodeClass.Variable) variables.push(ref);
        entries.push(ref);
    }
    const details = new Map();
    (await variableDetails(session, variables, state)).forEach((d, k) => details.set(variables[k], d));
    const parts = [];
    for (const ref of entries) {
        if (ref.nodeClass === NodeClass.Variable) {
            const d = details.get(ref);
            parts.push(`<value${attributes([...nodeAttributes(ref), ["browse", ref.browseName.name],
                ["desc", d.desc], ["accesslevel", d.accesslevel], ["type", d.type]])}/>`);
            continue;
        }
        const head = `<group${attributes(nodeAttributes(ref))}`;
        if (!whole) {
            parts.push(head + "/>");
            continue;
        }
        const inner = depthLeft > 1 ? await browseLevel(session, ref.nodeId, depthLeft - 1, whole, visited, state) : [];
        // a whole tree leaves the empty groups out
        if (inner.length) parts.push(head + ">" + inner.join("") + "</group>");
    }
    return parts;
}

async function browse(message) {
    const state = { cancelled: false, answer: null };
    browses.set(message.id, state);
    const cfg = message.client || {};
    let client = null, session = null, ok = false, xml = "";
    try {
        await useCertificateManager(message);
        const { mode, policy, serverCertificate } = await chooseSecurity(cfg);
        checkCancelled(state);
        if (mode !== MessageSecurityMode.None && serverCertificate && serverCertificate.length) {
            const status = await certificateManager.checkCertificate(serverCertificate);
            if (status && status.equals(StatusCodes.BadCertificateUntrusted)) {
                const yes = await new Promise((resolve) => {
                    state.answer = resolve;
                    send({ t: "untrusted", id: message.id, desc: describeCertificate(serverCertificate) });
                });
                state.answer = null;
                if (yes && !state.cancelled) await certificateManager.trustCertificate(serverCertificate);
                // This attempt fails either way; the caller tries again after a Yes.
                throw new TQuietError("untrusted");
            }
        }
        client = OPCUAClient.create(clientOptions(cfg, mode, policy));
        await client.connect(cfg.url);
        checkCancelled(state);
        session = await client.createSession(identity(cfg));
        const n = message.node;
        const start = n ? nodeIdOf({ ns: n.ns, idType: n.idType === 0 ? 0 : 1, id: n.id }) : resolveNodeId("ObjectsFolder");
        const parts = await browseLevel(session, start, message.one ? 1 : MaxBrowseDepth, !message.one,
                                        new Set([start.toString()]), state);
        xml = "<root>" + parts.join("") + "</root>";
        ok = !state.cancelled;
    } catch (err) {
        if (!state.cancelled && !(err instanceof TQuietError))
            send({ t: "browseMsg", id: message.id, text: Texts.browseFailed(cfg.url, err && err.message ? err.message : err) });
    } finally {
        browses.delete(message.id);
        if (session) await session.close().catch(() => {});
        if (client) await client.disconnect().catch(() => {});
    }
    send({ t: "browseDone", id: message.id, ok, xml: ok ? xml : "" });
}

function dispatch(message) {
    switch (message.t) {
        case "clients": {
            settings = message;
            useCertificateManager(message).then(() => {
                for (const cfg of message.clients) {
                    const c = { cfg, generation: 0, up: false, nodes: new Map() };
                    for (const item of cfg.items) c.nodes.set(item.h, nodeIdOf(item));
                    clients.push(c);
                    connect(c);
                }
            });
            break;
        }
        case "write":
            write(message);
            break;
        case "browse":
            browse(message);
            break;
        case "trust": {
            const state = browses.get(message.id);
            if (state && state.answer) state.answer(!!message.yes);
            break;
        }
        case "cancelBrowse": {
            const state = browses.get(message.id);
            if (state) {
                state.cancelled = true;
                if (state.answer) state.answer(false);
            }
            break;
        }
        default:
            log("", Texts.unhandled(`unknown command ${message.t}`));
    }
}

let shuttingDown = false;
function shutdown() {
    if (shuttingDown) return;
    shuttingDown = stopping = true;
    setTimeout(() => process.exit(0), 3000).unref();
    Promise.allSettled(clients.map((c) => {
        clearTimeout(c.timer);
        return close(c);
    })).finally(() => process.exit(0));
}
