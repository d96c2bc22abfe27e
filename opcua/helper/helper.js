"use strict";
// The OPC UA server process of Orvik. The server program starts it with one end of a socketpair as
// file descriptor 3 (--fd) and drives it with length-prefixed frames (4-byte little-endian length,
// then the body). Node ids, folders and values come from the program; this process only owns the
// node-opcua server. Standard output and error go to the program's log.
//
// A body that starts with "{" is a JSON message (settings, start, stop, write answers; everything
// this process sends). Node definitions and value changes come in binary batches instead, read
// with plain buffer reads and applied in one loop. Their first byte is the frame kind, which is also
// the layout's version (a changed layout gets a new kind). Numbers are little-endian; a text is a
// u32 byte count and UTF-8.
//
//   body = kind:u8 count:u32 record * count
//   kind 0x01, values: handle:u32 status:u32 time:f64 type:u8 value
//       time: when the device gave the value, milliseconds since 1970 UTC; 0 when not known
//       type: the node's type code, or 0xFF for none: the node keeps its value, the status and the
//             time still apply
//       value by type code: Boolean (0 or 1), SByte, Byte: 1 byte; Int16, UInt16: 2; Int32, UInt32,
//             Float: 4; Int64, UInt64, Double: 8; DateTime and Unix time: i64 seconds since 1970;
//             String and LocalizedText: a text; none: nothing
//   kind 0x02, nodes: handle:u32 id:u32 type:u8 access:u8 flags:u8 name:text path:text desc:text
//       flags: bit 0 update without changes
//
// A frame that is short, garbled or of an unknown kind is refused whole, with a log line.
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const crypto = require("node:crypto");

const MAX_FRAME = 64 * 1024 * 1024;

// What this process writes to the program's log.
const Texts = {
    commandFailed: (command, error) => `Ошибка обработки команды "${command}": ${error}`,
    unhandled: (error) => `Необработанная ошибка OPC UA сервера: ${error}`,
    addNodeFailed: (name, error) => `Ошибка добавления узла "${name}": ${error}`,
    setValueFailed: (node, error) => `Ошибка записи значения узла ${node}: ${error}`,
    stopFailed: (error) => `Ошибка остановки OPC UA сервера: ${error}`,
    unknownCommand: (command) => `Неизвестная команда канала OPC UA: ${command}`,
    badFrame: (kind, error) => `Кадр канала OPC UA (вид ${kind}) отклонён: ${error}`,
    storeRereadFailed: (folder, error) => `Ошибка повторного чтения хранилища сертификатов ${folder}: ${error}`,
    // Why a file of the server's own certificate and key cannot serve (the rest come from OpenSSL).
    emptyFile: "файл пуст",
    noKey: "нет ключа к сертификату",
    notOfTheKey: "сертификат не от этого ключа"
};

function argValue(name) {
    const i = process.argv.indexOf(name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : undefined;
}

const channelFd = Number(argValue("--fd") ?? 3);
// node-opcua keeps default stores (its own client's among them) under the configuration home;
// they belong in the program's data folder, never in a user's home.
const clientPki = argValue("--client-pki");
if (clientPki) process.env.XDG_CONFIG_HOME = clientPki;
// Client mode (--client): the OPC UA client connections run in a process of their own, so the
// server never shares one with them.
if (process.argv.includes("--client")) return void require("./client.js");
// V8 lets the old generation grow to several times what is live before a full collection; with a
// large address space whose every value is replaced each poll, that is hundreds of megabytes of
// dead values. Growing by a fifth of the live size keeps the heap sized for the node count.
require("node:v8").setFlagsFromString("--heap-growing-percent=20");
const channel = new net.Socket({ fd: channelFd, readable: true, writable: true });

function send(message) {
    const body = Buffer.from(JSON.stringify(message), "utf8");
    const head = Buffer.alloc(4);
    head.writeUInt32LE(body.length, 0);
    channel.write(Buffer.concat([head, body]));
}

function log(text) {
    send({ t: "log", text: String(text) });
}

// A large batch arrives in many chunks: they are joined once the whole frame is there, not chunk
// by chunk.
let chunks = [];
let chunkBytes = 0;
let needed = 4; // bytes the first frame waiting needs
channel.on("data", (chunk) => {
    chunks.push(chunk);
    chunkBytes += chunk.length;
    if (chunkBytes < needed) return;
    let received = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, chunkBytes);
    needed = 4;
    while (received.length >= 4) {
        const size = received.readUInt32LE(0);
        if (size > MAX_FRAME) {
            console.error("channel frame too large:", size);
            process.exit(3);
        }
        if (received.length < 4 + size) {
            needed = 4 + size;
            break;
        }
        const body = received.subarray(4, 4 + size);
        received = received.subarray(4 + size);
        if (body.length > 0 && body[0] !== 0x7b) {
            applyFrame(body);
            continue;
        }
        let message;
        try {
            message = JSON.parse(body.toString("utf8"));
        } catch (err) {
            console.error("channel message is not JSON:", err.message);
            process.exit(3);
        }
        dispatch(message).catch((err) => {
            log(Texts.commandFailed(message.t, err && err.message ? err.message : err));
        });
    }
    chunks = received.length ? [received] : [];
    chunkBytes = received.length;
});
// The program is gone (or closed the channel): nothing may outlive it.
channel.on("close", () => shutdown(0));
channel.on("error", () => shutdown(0));

process.on("uncaughtException", (err) => {
    try {
        log(Texts.unhandled(err && err.stack ? err.stack : err));
    } finally {
        setTimeout(() => process.exit(4), 100);
    }
});
process.on("unhandledRejection", (err) => {
    log(Texts.unhandled(err && err.stack ? err.stack : err));
});

let opcua = null; // node-opcua, loaded on first use (it takes a while)
let ua = null;    // what the value path takes from it, looked up once
function lib() {
    if (!opcua) {
        opcua = require("node-opcua");
        const { Variant, VariantArrayType, DataType, DataValue, LocalizedText, StatusCodes } = opcua;
        ua = {
            Variant, DataValue, LocalizedText, Scalar: VariantArrayType.Scalar,
            Good: StatusCodes.Good, Bad: StatusCodes.Bad, Uncertain: StatusCodes.Uncertain,
            dataTypes: []
        };
        for (const [code, name] of Object.entries(TypeNames)) ua.dataTypes[code] = DataType[name];
    }
    return opcua;
}

function applicationUri() {
    return `urn:${os.hostname()}:Orvik:OPCUAServer`;
}

// The subject and the SHA-1 thumbprint (the one in the name of the refused file) of a chain's
// first certificate.
function certificateIdentity(chain) {
    try {
        const x509 = new crypto.X509Certificate(Array.isArray(chain) ? chain[0] : chain);
        return {
            subject: x509.subject.split("\n").join(", "),
            thumbprint: crypto.createHash("sha1").update(x509.raw).digest("hex")
        };
    } catch {
        return { subject: "?", thumbprint: "?" };
    }
}

// Whether a folder of a store holds a file of the certificate: the store's files carry its
// thumbprint in their names ("name[thumbprint].pem"), and a move keeps the name.
async function holdsCertificate(folder, chain) {
    const mark = `[${certificateIdentity(chain).thumbprint}]`;
    try {
        return (await fs.promises.readdir(folder)).some((name) => name.includes(mark));
    } catch {
        return false;
    }
}

// One store reads its folders at a time: node-opcua-pki swaps fs.watch while it starts its
// watchers.
let storesReading = Promise.resolve();

// The stores of node-opcua-pki keep rejected certificates in "rejected"; ours go to
// "untrusted/certs" beside "trusted/certs". A refused certificate goes to the program with its
// subject, thumbprint and folder, so whoever has to trust it knows which file to move; the program
// writes it to the application log, which the log file always keeps.
// kind: "application" for a client application's store, "user" for the logins'.
//
// Trusting is moving the refused file to the trusted folder. The store learns the name of a file
// it wrote into the refused folder only from its folder watcher, and its refusals win over its
// trusted list: a file moved before the watcher saw it (a busy process, a quick user) left the
// refusal standing until a restart. So a refusal of a certificate that the trusted folder holds
// and the refused folder no longer does is stale: the store reads its folders again, no check
// running meanwhile, and the check is made once more.
function makeCertificateManager(rootFolder, options, kind) {
    const { OPCUACertificateManager, StatusCodes } = lib();
    class TCertificateManager extends OPCUACertificateManager {
        #checks = 0;           // checks under way
        #checksDone = null;    // called when the last of them ends, while a reading waits
        #rereading = null;     // the folders being read again
        get rejectedFolder() {
            return path.join(this.rootDir, "untrusted", "certs");
        }
        checkCertificate(chain, callback) {
            const verdict = this.#check(chain).then((status) => {
                if (kind && status && !status.equals(StatusCodes.Good)) {
                    const filed = status.equals(StatusCodes.BadCertificateUntrusted);
                    send({
                        t: "certificate", kind, ...certificateIdentity(chain), status: status.name,
                        folder: filed ? this.rejectedFolder : ""
                    });
                }
                return status;
            });
            if (typeof callback !== "function") return verdict;
            verdict.then((status) => callback(null, status), (err) => callback(err));
        }
        async #check(chain) {
            const status = await this.#checkOnce(chain);
            if (!status || !status.equals(StatusCodes.BadCertificateUntrusted) ||
                !(await this.#trustedSinceRefused(chain)))
                return status;
            await this.#reread();
            return this.#checkOnce(chain);
        }
        async #checkOnce(chain) {
            while (this.#rereading) await this.#rereading;
            this.#checks++;
            try {
                return await super.checkCertificate(chain);
            } finally {
                if (--this.#checks === 0 && this.#checksDone) this.#checksDone();
            }
        }
        // A refusal files an unknown certificate in the refused folder and leaves a known one where
        // it is. node-opcua-pki's own moves a certificate its lists call trusted to the refused
        // folder: with lists a moment behind a user's move, that took a certificate just trusted
        // back out.
        async rejectCertificate(certificate) {
            if (!(await holdsCertificate(this.trustedFolder, certificate))) await this.isCertificateTrusted(certificate);
        }
        async #trustedSinceRefused(chain) {
            return (await holdsCertificate(this.trustedFolder, chain)) &&
                !(await holdsCertificate(this.rejectedFolder, chain));
        }
        // Under the store's lock too: a move it finishes in the background must not meet the
        // half-read lists.
        #reread() {
            if (!this.#rereading) {
                this.#rereading = (async () => {
                    if (this.#checks > 0) await new Promise((resolve) => { this.#checksDone = resolve; });
                    this.#checksDone = null;
                    const turn = storesReading.then(() => this.withLock2(() => this.reloadCertificates()));
                    storesReading = turn.catch(() => {});
                    await turn;
                })()
                    .catch((err) => log(Texts.storeRereadFailed(this.rootDir, err && err.message ? err.message : err)))
                    .finally(() => { this.#rereading = null; });
            }
            return this.#rereading;
        }
    }
    fs.mkdirSync(path.join(rootFolder, "untrusted", "certs"), { recursive: true });
    fs.mkdirSync(path.join(rootFolder, "trusted", "certs"), { recursive: true });
    return new TCertificateManager({ rootFolder, ...options });
}

// ---- certificate creation ----------------------------------------------------------------------

// Why a file of the server's own pair cannot serve, or undefined when it is missing.
function inspectPem(file, parse) {
    let bytes;
    try {
        bytes = fs.readFileSync(file);
    } catch (err) {
        if (err && err.code === "ENOENT") return undefined;
        return { fault: err && err.message ? err.message : String(err) };
    }
    if (bytes.length === 0) return { fault: Texts.emptyFile };
    try {
        return { value: parse(bytes) };
    } catch (err) {
        return { fault: err && err.message ? err.message : String(err) };
    }
}

// A file that cannot serve is kept for whoever wants to look at it, beside, under a name of its own.
function moveAside(file, reason) {
    const stamp = new Date().toISOString().replace(/[-:]/g, "").replace(/\..*/, "");
    let to = `${file}.unusable-${stamp}`;
    for (let k = 1; fs.existsSync(to); k++) to = `${file}.unusable-${stamp}-${k}`;
    fs.renameSync(file, to);
    send({ t: "certMoved", file, to, reason });
}

function syncFile(file) {
    const fd = fs.openSync(file, "r+");
    try {
        fs.fsyncSync(fd);
    } finally {
        fs.closeSync(fd);
    }
}

// The pair is made in a folder of its own and renamed into place, key first, once both are whole
// on disk: a full disk or a kill midway leaves the old files or none, never a key cut short. A key
// in place that has no certificate of its own (a kill between the renames) gets one made for it.
async function createCertificate(message) {
    const root = message.root;
    const own = path.join(root, "own");
    const certificateFile = path.join(own, "certs", "certificate.pem");
    const keyFile = path.join(own, "private", "private_key.pem");
    // What a creation killed midway left.
    if (fs.existsSync(own))
        for (const name of fs.readdirSync(own))
            if (name.startsWith("new.tmp")) fs.rmSync(path.join(own, name), { recursive: true, force: true });
    let keptKey = null;
    if (!message.replace) {
        const key = inspectPem(keyFile, (bytes) => crypto.createPrivateKey(bytes));
        const certificate = inspectPem(certificateFile, (bytes) => new crypto.X509Certificate(bytes));
        if (key && key.value && certificate && certificate.value && certificate.value.checkPrivateKey(key.value))
            return;
        if (key && key.fault) moveAside(keyFile, key.fault);
        else if (key) keptKey = keyFile;
        if (certificate && certificate.fault) moveAside(certificateFile, certificate.fault);
        else if (certificate) moveAside(certificateFile, keptKey ? Texts.notOfTheKey : Texts.noKey);
    }
    const folder = path.join(own, `new.tmp${process.pid}`);
    fs.rmSync(folder, { recursive: true, force: true });
    const newKey = path.join(folder, "own", "private", "private_key.pem");
    const newCertificate = path.join(folder, "certificate.pem");
    try {
        if (keptKey) {
            fs.mkdirSync(path.dirname(newKey), { recursive: true });
            fs.copyFileSync(keptKey, newKey);
        }
        const cm = makeCertificateManager(folder, { keySize: message.keySize, disableFileWatchers: true });
        try {
            await cm.initialize();
            const hostname = os.hostname();
            await cm.createSelfSignedCertificate({
                applicationUri: applicationUri(),
                dns: [hostname],
                subject: `/CN=Orvik OPC UA Server@${hostname}/O=Orvik`,
                startDate: new Date(),
                validity: 365 * 10,
                outputFile: newCertificate
            });
        } finally {
            await cm.dispose();
        }
        fs.chmodSync(newKey, 0o640);
        syncFile(newKey);
        syncFile(newCertificate);
        fs.mkdirSync(path.dirname(keyFile), { recursive: true, mode: 0o700 });
        fs.mkdirSync(path.dirname(certificateFile), { recursive: true });
        fs.renameSync(newKey, keyFile);
        fs.renameSync(newCertificate, certificateFile);
    } finally {
        fs.rmSync(folder, { recursive: true, force: true });
    }
}

// ---- values ------------------------------------------------------------------------------------

const TypeNames = {
    0: "Boolean", 1: "SByte", 2: "Byte", 3: "Int16", 4: "UInt16", 5: "Int32", 6: "UInt32",
    7: "Int64", 8: "UInt64", 9: "Float", 10: "Double", 11: "String", 12: "DateTime",
    20: "LocalizedText", 130: "DateTime"
};

// OPC UA counts time from 1601 and sends any earlier time as 0, which clients read as the earliest
// time they know; node-opcua would send a negative count instead, read as a time far ahead.
const EarliestSeconds = -11644473600; // 1601-01-01 00:00:00 UTC
function dateOf(seconds) {
    return new Date(Math.max(seconds, EarliestSeconds) * 1000);
}

function fromInt64Pair(pair, signed) {
    if (!Array.isArray(pair)) return String(pair);
    let v = (BigInt(pair[0] >>> 0) << 32n) | BigInt(pair[1] >>> 0);
    if (signed && v >= 1n << 63n) v -= 1n << 64n;
    return v.toString();
}

// A value as applyValues reads it from a values frame to a node-opcua Variant.
function toVariant(type, v) {
    if (!ua) lib();
    const dataType = ua.dataTypes[type];
    switch (type) {
        case 0: return new ua.Variant({ dataType, value: !!v });
        // A 64-bit integer is a [high, low] pair, which node-opcua cannot tell from an array by itself.
        case 7: case 8: return new ua.Variant({ dataType, arrayType: ua.Scalar, value: v });
        case 11: return new ua.Variant({ dataType, value: String(v) });
        case 20: return new ua.Variant({ dataType, value: new ua.LocalizedText({ text: String(v) }) });
        case 12: case 130: return new ua.Variant({ dataType, value: dateOf(v) });
        default: return new ua.Variant({ dataType, value: v });
    }
}

// A client's Variant to the wire form the program decodes; undefined when it has no value.
function fromVariant(type, variant) {
    if (!variant || variant.value === null || variant.value === undefined) return undefined;
    const v = variant.value;
    switch (type) {
        case 0: return !!v;
        case 7: return fromInt64Pair(v, true);
        case 8: return fromInt64Pair(v, false);
        case 9: case 10:
            return Number.isFinite(v) ? v : String(v);
        case 11: return String(v);
        case 20: return v && typeof v === "object" ? String(v.text ?? "") : String(v);
        case 12: case 130:
            return v instanceof Date ? Math.floor(v.getTime() / 1000) : undefined;
        default: return Number(v);
    }
}

function defaultValue(type) {
    switch (type) {
        case 0: return false;
        case 7: case 8: return [0, 0];
        case 11: case 20: return "";
        default: return 0;
    }
}

function toStatusCode(status) {
    if (!ua) lib();
    if (status === 0) return ua.Good;
    if ((status >>> 0) >= 0x80000000) return ua.Bad;
    return ua.Uncertain;
}

// The program's answer to a write: Good, the Bad code it names (BadOutOfRange, BadTypeMismatch...)
// when node-opcua knows it, else plain Bad.
function writeStatus(status) {
    const { StatusCodes, getStatusCodeFromCode } = lib();
    status = status >>> 0;
    if (status === 0) return StatusCodes.Good;
    if (status < 0x80000000) return StatusCodes.Bad;
    const quiet = console.warn;
    try {
        console.warn = () => {};
        const code = getStatusCodeFromCode(status);
        return code && code.value === status ? code : StatusCodes.Bad;
    } catch {
        return StatusCodes.Bad;
    } finally {
        console.warn = quiet;
    }
}

// ---- the server --------------------------------------------------------------------------------

let settings = null;     // the init message
let server = null;
let serverReady = null;  // promise of the server's initialisation
let namespace = null;
const pendingNodes = []; // node definitions that came before the address space existed
// A large address space holds a variable per node and little else: by handle its variable and type
// code, by numeric node id its handle (for a client's write).
const variables = [];
let types = new Uint8Array(1024);
const handleById = new Map();
const pendingValues = new Map(); // handle -> [value, status] for nodes not built yet
const folders = new Map(); // folder path -> folder node
const sessions = new Set();

function policyList(mask) {
    const { SecurityPolicy } = lib();
    const list = [];
    if (mask & 2) list.push(SecurityPolicy.Basic128Rsa15);
    if (mask & 4) list.push(SecurityPolicy.Basic256);
    if (mask & 8) list.push(SecurityPolicy.Basic256Sha256);
    if (mask & 16) list.push(SecurityPolicy.Aes128_Sha256_RsaOaep);
    if (mask & 32) list.push(SecurityPolicy.Aes256_Sha256_RsaPss);
    return list;
}

function sameSecret(a, b) {
    const ha = crypto.createHash("sha256").update(String(a), "utf8").digest();
    const hb = crypto.createHash("sha256").update(String(b), "utf8").digest();
    return crypto.timingSafeEqual(ha, hb);
}

// ---- what one client may hold ------------------------------------------------------------------

// Fixed, so that no client takes the server from the others: every session may hold as many
// subscriptions as any other, and the total fits the session cap, so subscriptions run out for no
// one before sessions do. A client that stops asking (killed, cut off) loses its sessions after
// sessionTimeoutMs and their subscriptions lifetimeMs later; a connection that opens no session is
// closed after idleChannelMs. Connections go beyond the session cap, so a newcomer at the cap reaches
// its CreateSession and reads why it is refused.
const Limits = {
    sessions: 1000,
    subscriptionsPerSession: 5,
    sessionTimeoutMs: 2 * 60 * 1000,
    lifetimeMs: 2 * 60 * 1000,
    idleChannelMs: 60 * 1000,
    spareChannels: 100
};
// Tests lower the cap and shorten the bounds; nothing else sets this.
if (process.env.ORVIK_OPCUA_TEST_LIMITS) {
    const test = JSON.parse(process.env.ORVIK_OPCUA_TEST_LIMITS);
    for (const key of ["sessions", "sessionTimeoutMs", "lifetimeMs", "idleChannelMs"])
        if (Number.isFinite(test[key]) && test[key] > 0) Limits[key] = test[key];
}
const DefaultSessionTimeoutMs = 30 * 1000; // what a client asking for none gets

// Subscription lifetimes and session timeouts revised into the limits. node-opcua revises a
// lifetime to at most an hour and to at least three keep-alives (of up to 12,000 publishing
// intervals), and a session timeout to at most 50 minutes: a dead client's subscriptions stayed for
// an hour and more. A subscription's lifetime starts over when its session times out.
function boundDeadClients(server) {
    const { Subscription, ServerSession } = lib();
    Subscription.maximumLifetimeDuration = Limits.lifetimeMs;
    Subscription.minimumLifetimeDuration = Math.min(Subscription.minimumLifetimeDuration, Limits.lifetimeMs);
    // The shortest lifetime is six intervals (three keep-alives of two).
    Subscription.maximumPublishingInterval = Math.max(Subscription.minimumPublishingInterval,
                                                      Math.floor(Limits.lifetimeMs / 6));
    const bound = (subscription) => {
        const ticks = Math.max(6, Math.floor(Limits.lifetimeMs / subscription.publishingInterval));
        subscription.maxKeepAliveCount = Math.min(subscription.maxKeepAliveCount, Math.floor(ticks / 3));
        subscription.lifeTimeCount = Math.min(subscription.lifeTimeCount, ticks);
    };
    if (!ServerSession.prototype.$bounded) {
        ServerSession.prototype.$bounded = true;
        const create = ServerSession.prototype.createSubscription;
        ServerSession.prototype.createSubscription = function (parameters) {
            const subscription = create.call(this, parameters);
            bound(subscription);
            return subscription;
        };
        const modify = Subscription.prototype.modify;
        Subscription.prototype.modify = function (parameters) {
            modify.call(this, parameters);
            bound(this);
        };
    }
    const createSession = server._on_CreateSessionRequest;
    server._on_CreateSessionRequest = function (message, channel) {
        const request = message.request;
        request.requestedSessionTimeout = Math.min(request.requestedSessionTimeout || DefaultSessionTimeoutMs,
                                                   Limits.sessionTimeoutMs);
        return createSession.call(this, message, channel);
    };
}

// A connection with no session for idleChannelMs is closed: clients that open connections and
// never log in would hold them for ever.
function closeIdleChannels(server) {
    const idleSince = new WeakMap();
    const timer = setInterval(() => {
        const now = Date.now();
        for (const endpoint of server.endpoints) {
            for (const channel of endpoint.getChannels()) {
                if (channel.hasSession) {
                    idleSince.delete(channel);
                    continue;
                }
                const since = idleSince.get(channel);
                if (since === undefined) {
                    idleSince.set(channel, now);
                } else if (now - since >= Limits.idleChannelMs) {
                    idleSince.delete(channel);
                    channel.abruptlyInterrupt();
                }
            }
        }
    }, Math.max(50, Math.floor(Limits.idleChannelMs / 4)));
    timer.unref();
}

// A client refused for a cap hears the Bad code from node-opcua; the program logs it once, then
// counts.
function watchCapRefusals(server) {
    const { StatusCodes } = lib();
    const caps = new Map([
        [StatusCodes.BadTooManySessions.value, { what: "sessions", limit: Limits.sessions }],
        [StatusCodes.BadTooManySubscriptions.value, { what: "subscriptions", limit: Limits.subscriptionsPerSession }]
    ]);
    server.on("response", (response, channel) => {
        const result = response && response.responseHeader && response.responseHeader.serviceResult;
        const cap = result && caps.get(result.value);
        if (!cap) return;
        const address = String((channel && channel.remoteAddress) || "").replace(/^::ffff:/, "");
        send({ t: "capRefused", ...cap, address, status: result.name });
    });
}

async function initServer(message) {
    settings = message;
    const { OPCUAServer, MessageSecurityMode, SecurityPolicy, Subscription } = lib();
    // One publish may carry every change of a large configuration.
    Subscription.maxNotificationPerPublishHighLimit = 100000;

    // Client applications and user logins each have their store; "accept all" covers both.
    const serverCertificateManager = makeCertificateManager(message.pki, {
        automaticallyAcceptUnknownCertificate: !!message.acceptAll
    }, "application");
    const userCertificateManager = makeCertificateManager(message.userPki, {
        automaticallyAcceptUnknownCertificate: !!message.acceptAll
    }, "user");
    const policies = policyList(message.policies);
    const modes = [];
    if (message.policies & 1) modes.push(MessageSecurityMode.None);
    if (policies.length) modes.push(MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt);
    if (message.policies & 1) policies.unshift(SecurityPolicy.None);

    const accounts = Array.isArray(message.accounts) ? message.accounts : [];
    delete message.accounts;
    const passwordLogin = !!(message.auth & 2);
    server = new OPCUAServer({
        port: message.port,
        hostname: message.hostname || undefined,
        serverCertificateManager,
        userCertificateManager,
        securityPolicies: policies,
        securityModes: modes,
        allowAnonymous: !!(message.auth & 1),
        userManager: {
            isValidUser: (userName, password) =>
                passwordLogin && accounts.some((a) => a.login === userName && sameSecret(a.password, password))
        },
        // Every node is exception-based (its values are pushed, never sampled), so a client asking
        // for the fastest rate gets each change as it comes. The default floor of 50 ms would arm a
        // timer per monitored node on every change, only to fold changes closer than that.
        serverCapabilities: {
            maxSessions: Limits.sessions,
            maxSubscriptionsPerSession: Limits.subscriptionsPerSession,
            maxSubscriptions: Limits.sessions * Limits.subscriptionsPerSession,
            minSupportedSampleRate: 0
        },
        maxConnectionsPerEndpoint: Limits.sessions + Limits.spareChannels,
        isAuditing: false,
        serverInfo: {
            applicationUri: applicationUri(),
            productUri: "urn:Orvik:OPCUAServer",
            applicationName: { text: "Orvik OPC UA Server", locale: "en" }
        },
        buildInfo: {
            productName: "Orvik",
            productUri: "urn:Orvik:OPCUAServer",
            manufacturerName: "Orvik",
            softwareVersion: message.fileVersion || "",
            buildNumber: message.fileVersion || "",
            buildDate: message.buildTime ? new Date(message.buildTime * 1000) : new Date(0)
        }
    });
    await server.initialize();
    boundDeadClients(server);
    closeIdleChannels(server);
    watchCapRefusals(server);

    // Only the login kinds of the mask are offered (node-opcua offers all three on every endpoint).
    const { UserTokenType } = lib();
    const allowedTokens = new Set();
    if (message.auth & 1) allowedTokens.add(UserTokenType.Anonymous);
    if (message.auth & 2) allowedTokens.add(UserTokenType.UserName);
    if (message.auth & 4) allowedTokens.add(UserTokenType.Certificate);
    for (const endpoint of server.endpoints) {
        for (const description of endpoint.endpointDescriptions()) {
            description.userIdentityTokens = (description.userIdentityTokens || []).filter((p) =>
                allowedTokens.has(p.tokenType)
            );
        }
    }

    watchLogins(server);

    server.on("session_activated", (session) => {
        const id = session.nodeId.toString();
        if (sessions.has(id)) return;
        sessions.add(id);
        send({ t: "session", open: true, id, name: session.sessionName || "" });
    });
    server.on("session_closed", (session) => {
        const id = session.nodeId.toString();
        if (!sessions.delete(id)) return;
        send({ t: "session", open: false, id, name: session.sessionName || "" });
    });

    const addressSpace = server.engine.addressSpace;
    namespace = addressSpace.getOwnNamespace();
    const rootName = message.rootName || "Configuration";
    folders.set("", namespace.addFolder(addressSpace.rootFolder.objects, {
        browseName: rootName,
        nodeId: `s=${rootName}`
    }));
    for (const node of pendingNodes.splice(0)) safeAddNode(node);
}

// A refused login goes to the program with its kind, the user (a certificate's subject; never the
// password) and the client's address, so whoever reads the log sees who was turned away. Both
// places where node-opcua decides a login are wrapped: the token's form (an empty password, a
// login kind the endpoint does not offer, a user certificate not trusted) and the account.
function watchLogins(server) {
    const { StatusCodes, UserNameIdentityToken, X509IdentityToken, AnonymousIdentityToken } = lib();
    const refused = (channel, token, status) => {
        let kind = "other";
        let user = "";
        if (token instanceof UserNameIdentityToken) {
            kind = "password";
            user = token.userName ?? "";
        } else if (token instanceof X509IdentityToken) {
            kind = "certificate";
            user = token.certificateData ? certificateIdentity(token.certificateData).subject : "";
        } else if (token instanceof AnonymousIdentityToken || !token) {
            kind = "anonymous";
        }
        const address = String((channel && channel.remoteAddress) || "").replace(/^::ffff:/, "");
        send({ t: "loginRefused", kind, user: String(user), address, status: status.name });
    };
    const checkToken = server.isValidUserIdentityToken;
    server.isValidUserIdentityToken = function (channel, session, token, signature, endpoint, callback) {
        return checkToken.call(this, channel, session, token, signature, endpoint, (err, status) => {
            // node-opcua answers a token check with no status as BadCertificateInvalid.
            if (!status || status.isNotGood()) refused(channel, token, status || StatusCodes.BadCertificateInvalid);
            callback(err, status);
        });
    };
    const authorize = server.isUserAuthorized;
    server.isUserAuthorized = function (channel, session, token, callback) {
        let answered = false;
        const answer = (err, authorized, status) => {
            if (answered) return;
            answered = true;
            if (err) refused(channel, token, StatusCodes.BadInternalError);
            else if (!authorized) refused(channel, token, status || StatusCodes.BadUserAccessDenied);
            callback(err, authorized, status);
        };
        try {
            return authorize.call(this, channel, session, token, answer);
        } catch {
            // A token node-opcua throws on is a refusal, not a crash of this process.
            answer(null, false, StatusCodes.BadIdentityTokenInvalid);
        }
    };
}

// A node node-opcua refuses is reported back, so the program logs it for its tag.
function safeAddNode(node) {
    try {
        addNode(node);
    } catch (err) {
        const error = err && err.message ? err.message : String(err);
        log(Texts.addNodeFailed(node.name, error));
        pendingValues.delete(node.h);
        send({ t: "nodeFailed", h: node.h, error });
    }
}

function folderFor(folderPath) {
    // The program sends folder paths already joined the way the keys are.
    const known = folders.get(String(folderPath || ""));
    if (known) return known;
    const segments = String(folderPath || "").split(".").filter((s) => s.length > 0);
    let key = "";
    let folder = folders.get("");
    for (const segment of segments) {
        key = key ? `${key}.${segment}` : segment;
        let next = folders.get(key);
        if (!next) {
            next = namespace.addFolder(folder, {
                browseName: segment,
                nodeId: `s=${settings.rootName || "Configuration"}.${key}`
            });
            folders.set(key, next);
        }
        folder = next;
    }
    return folder;
}

let pendingWrite = null;
let writeSerial = 0;
const writesInFlight = new Map(); // write id -> { callbacks, left }

// Writes that arrive in one turn of the event loop (one client request) go as one batch.
function queueWrite(handle, value, callback) {
    if (!pendingWrite) {
        pendingWrite = { items: [], callbacks: [] };
        setImmediate(() => {
            const batch = pendingWrite;
            pendingWrite = null;
            const id = ++writeSerial;
            writesInFlight.set(id, { callbacks: batch.callbacks, left: batch.callbacks.length });
            send({ t: "write", id, items: batch.items });
        });
    }
    pendingWrite.items.push([handle, value]);
    pendingWrite.callbacks.push(callback);
}

// node-opcua stores the DataValue a write's setter answers with, whether the write was taken or
// refused, and tells subscribers when it differs. Every answer hands it back as a copy of what the
// node shows: the node keeps its value, status and both times (a refused text or the write's time
// never shows), holds nothing of the written value, and no subscriber hears of a write.
function answerWrite(variable, dataValue, callback, status) {
    const shown = variable.$dataValue;
    dataValue.value = shown.value.clone();
    dataValue.statusCode = shown.statusCode;
    dataValue.sourceTimestamp = shown.sourceTimestamp;
    dataValue.sourcePicoseconds = shown.sourcePicoseconds;
    dataValue.serverTimestamp = shown.serverTimestamp;
    dataValue.serverPicoseconds = shown.serverPicoseconds;
    callback(null, status);
}

// Shared by every node (node-opcua calls it on the variable written): client writes go to the
// program; the node keeps showing what the devices report.
function writeToProgram(dataValue, callback) {
    const { StatusCodes } = lib();
    const handle = handleById.get(this.nodeId.value);
    const value = handle === undefined ? undefined : fromVariant(types[handle], dataValue.value);
    if (value === undefined) {
        answerWrite(this, dataValue, callback, StatusCodes.BadTypeMismatch);
        return;
    }
    // A text longer than any node takes is answered here: it never crosses to the program.
    if (typeof value === "string" && Buffer.byteLength(value, "utf8") > settings.longestText) {
        answerWrite(this, dataValue, callback, StatusCodes.BadOutOfRange);
        return;
    }
    // The program answers for the device: a write it could not carry out is Bad, with the code that
    // says why (the device refused it, never answered, or its line is down) where it knows.
    queueWrite(handle, value, (status) => answerWrite(this, dataValue, callback, writeStatus(status)));
}

// The data type's node id by type code, one object every node of the type shares (node-opcua keeps
// a NodeId it is given, and makes a new one from a name or number).
const dataTypeIds = [];
function dataTypeId(type) {
    if (!dataTypeIds[type]) {
        const { DataType, resolveNodeId } = lib();
        dataTypeIds[type] = resolveNodeId(DataType[TypeNames[type]]);
    }
    return dataTypeIds[type];
}

// node-opcua gives each child a getter of its own on its parent object (folder.r12), for scripts
// that walk an address space by name; nothing here does, and at a getter, a closure and a hidden
// class per node it is a tenth of a node's cost. The frugal address space leaves them out.
function withoutChildGetters(build) {
    const addressSpace = namespace.addressSpace;
    const frugal = addressSpace.isFrugal;
    addressSpace.isFrugal = true;
    try {
        return build();
    } finally {
        addressSpace.isFrugal = frugal;
    }
}

function addNode(node) {
    withoutChildGetters(() => buildNode(node));
}

function buildNode(node) {
    const { StatusCodes } = lib();
    const type = node.type;
    const variable = namespace.addVariable({
        organizedBy: folderFor(node.path),
        browseName: node.name,
        displayName: node.name,
        description: node.desc || node.name,
        nodeId: `i=${node.id}`,
        dataType: dataTypeId(type),
        accessLevel: node.access & 3,
        userAccessLevel: node.access & 3,
        minimumSamplingInterval: 0,
        value: toVariant(type, defaultValue(type))
    });
    variable.setValueFromSource(toVariant(type, defaultValue(type)), StatusCodes.BadWaitingForInitialData);
    variable._timestamped_set_func = writeToProgram;
    // The reference lookups made while building the node are cached on it; a client browsing it
    // builds them again, the rest of the nodes never need them.
    variable._clear_caches();
    if (node.h >= types.length) {
        const grown = new Uint8Array(Math.max(types.length * 2, node.h + 1));
        grown.set(types);
        types = grown;
    }
    types[node.h] = type;
    variables[node.h] = variable;
    handleById.set(node.id, node.h);
    const pending = pendingValues.get(node.h);
    if (pending) {
        pendingValues.delete(node.h);
        setValue(node.h, pending[0], pending[1], pending[2]);
    }
}

// A value as applyValues reads it, already of its node's type, straight into a Variant: the
// constructor's coercion and checks are a large share of a push and find nothing to do here.
// 64-bit integers, rare, keep the checked path.
function fastVariant(type, v) {
    if (type === 7 || type === 8) return toVariant(type, v);
    const variant = new ua.Variant(null);
    variant.dataType = ua.dataTypes[type];
    switch (type) {
        case 20: variant.value = new ua.LocalizedText({ text: v }); break;
        case 12: case 130: variant.value = dateOf(v); break;
        default: variant.value = v;
    }
    return variant;
}

// The values of one poll share their time: they share its Date too (node-opcua never changes one).
let lastTime = 0;
let lastDate = null;
function dateAt(time) {
    if (time !== lastTime) {
        lastTime = time;
        lastDate = new Date(time);
    }
    return lastDate;
}

// time: when the device gave the value, milliseconds since 1970 (0: not known, then now); value
// undefined: the node keeps its value.
function setValue(handle, value, status, time) {
    const variable = variables[handle];
    if (variable === undefined) {
        pendingValues.set(handle, [value, status, time]);
        return;
    }
    try {
        // What setValueFromSource does, less its second compatibility check and its coercions: the
        // value is of the node's type and the time a Date already.
        const dataValue = new ua.DataValue(null);
        dataValue.value = value === undefined ? variable.$dataValue.value.clone() : fastVariant(types[handle], value);
        dataValue.statusCode = toStatusCode(status);
        dataValue.sourceTimestamp = dataValue.serverTimestamp = time > 0 ? dateAt(time) : new Date();
        variable._internal_set_dataValue(dataValue);
    } catch (err) {
        log(Texts.setValueFailed(variable.nodeId.toString(), err.message));
    }
}

// ---- binary batches (layout at the top) ------------------------------------------------------------

const FrameValues = 0x01;
const FrameNodes = 0x02;
const NoValue = 0xff;
const RecordHead = 17; // handle, status, time, type
// Bytes of a value by type code; -1: a text.
const ValueSize = new Int8Array(256).fill(-2);
for (const [codes, size] of [[[0, 1, 2], 1], [[3, 4], 2], [[5, 6, 9], 4], [[7, 8, 10, 12, 130], 8],
                             [[11, 20], -1], [[NoValue], 0]])
    for (const code of codes) ValueSize[code] = size;

class FrameError extends Error {}

// Where the text at p ends; throws when it does not fit the frame.
function textEnd(frame, p) {
    if (p + 4 > frame.length) throw new FrameError(`short at ${p}`);
    const end = p + 4 + frame.readUInt32LE(p);
    if (end > frame.length) throw new FrameError(`short at ${p}`);
    return end;
}

// Walks the records' bounds only, so a frame is refused before any of it is applied.
function checkValues(frame, count) {
    let p = 5;
    for (let k = 0; k < count; k++) {
        if (p + RecordHead > frame.length) throw new FrameError(`short at record ${k}`);
        const type = frame[p + 16];
        const size = ValueSize[type];
        p += RecordHead;
        if (size === -2) throw new FrameError(`type ${type} at record ${k}`);
        p = size === -1 ? textEnd(frame, p) : p + size;
        if (p > frame.length) throw new FrameError(`short at record ${k}`);
    }
    if (p !== frame.length) throw new FrameError(`${frame.length - p} bytes past the records`);
}

function applyValues(frame, count) {
    let p = 5;
    for (let k = 0; k < count; k++) {
        const handle = frame.readUInt32LE(p);
        const status = frame.readUInt32LE(p + 4);
        const time = frame.readDoubleLE(p + 8);
        const type = frame[p + 16];
        p += RecordHead;
        let value;
        switch (type) {
            case 0: value = frame[p] !== 0; p += 1; break;
            case 1: value = frame.readInt8(p); p += 1; break;
            case 2: value = frame[p]; p += 1; break;
            case 3: value = frame.readInt16LE(p); p += 2; break;
            case 4: value = frame.readUInt16LE(p); p += 2; break;
            case 5: value = frame.readInt32LE(p); p += 4; break;
            case 6: value = frame.readUInt32LE(p); p += 4; break;
            case 7: case 8: value = [frame.readUInt32LE(p + 4), frame.readUInt32LE(p)]; p += 8; break;
            case 9: value = frame.readFloatLE(p); p += 4; break;
            case 10: value = frame.readDoubleLE(p); p += 8; break;
            case 12: case 130: value = frame.readInt32LE(p + 4) * 4294967296 + frame.readUInt32LE(p); p += 8; break;
            case 11: case 20: {
                const end = p + 4 + frame.readUInt32LE(p);
                value = frame.toString("utf8", p + 4, end);
                p = end;
                break;
            }
            default: value = undefined; // NoValue
        }
        setValue(handle, value, status, time);
    }
}

function readNodes(frame, count) {
    const list = [];
    let p = 5;
    const text = () => {
        const end = textEnd(frame, p);
        const t = frame.toString("utf8", p + 4, end);
        p = end;
        return t;
    };
    for (let k = 0; k < count; k++) {
        if (p + 11 > frame.length) throw new FrameError(`short at record ${k}`);
        const node = {
            h: frame.readUInt32LE(p), id: frame.readUInt32LE(p + 4), type: frame[p + 8],
            access: frame[p + 9], u: (frame[p + 10] & 1) !== 0
        };
        p += 11;
        node.name = text();
        node.path = text();
        node.desc = text();
        if (ValueSize[node.type] < -1 || node.type === NoValue) throw new FrameError(`type ${node.type} at record ${k}`);
        list.push(node);
    }
    if (p !== frame.length) throw new FrameError(`${frame.length - p} bytes past the records`);
    return list;
}

function applyFrame(frame) {
    const kind = frame[0];
    try {
        if (frame.length < 5) throw new FrameError("short header");
        const count = frame.readUInt32LE(1);
        if (kind === FrameValues) {
            checkValues(frame, count);
            applyValues(frame, count);
        } else if (kind === FrameNodes) {
            for (const node of readNodes(frame, count)) {
                if (namespace) safeAddNode(node);
                else pendingNodes.push(node);
            }
        } else {
            throw new FrameError("unknown kind");
        }
    } catch (err) {
        const error = err && err.message ? err.message : err;
        log(err instanceof FrameError ? Texts.badFrame(kind, error) : Texts.commandFailed(`kind ${kind}`, error));
    }
}

// The helper ends right after a stop, so its sessions need no closing of their own (the program
// closes the ones it counted): every client's connection is ended at once. node-opcua's own
// shutdown closes the sessions first, one after another, each with its subscriptions and
// diagnostics; with a few dozen clients that alone took seconds.
const StopGraceMs = 1000;
async function stopServer() {
    if (server) {
        const s = server;
        server = null;
        try {
            let grace;
            await Promise.race([
                s.shutdownChannels(),
                new Promise((resolve) => {
                    grace = setTimeout(resolve, StopGraceMs);
                })
            ]);
            clearTimeout(grace);
        } catch (err) {
            log(Texts.stopFailed(err.message));
        }
    }
    for (const write of writesInFlight.values()) for (const cb of write.callbacks) if (cb) cb(0x80000000);
    writesInFlight.clear();
}

let shuttingDown = false;
function shutdown(code) {
    if (shuttingDown) return;
    shuttingDown = true;
    const timer = setTimeout(() => process.exit(code), 3000);
    timer.unref();
    stopServer().finally(() => process.exit(code));
}

async function dispatch(message) {
    switch (message.t) {
        case "cert":
            try {
                await createCertificate(message);
                send({ t: "certDone", ok: true });
            } catch (err) {
                send({ t: "certDone", ok: false, error: String(err && err.message ? err.message : err) });
            }
            break;
        case "init":
            serverReady = initServer(message);
            serverReady.catch(() => {});
            break;
        case "start":
            try {
                if (!serverReady) throw new Error("server not initialised");
                await serverReady;
                await server.start();
                send({ t: "started", ok: true, port: server.endpoints[0].port });
            } catch (err) {
                send({ t: "started", ok: false, error: String(err && err.message ? err.message : err) });
            }
            break;
        case "writeDone": {
            // The items of one batch may be answered in parts (one part per device); "i" lists the
            // positions a part answers, all of them when it is absent.
            const write = writesInFlight.get(message.id);
            if (!write) break;
            const statuses = Array.isArray(message.s) ? message.s : [];
            const items = Array.isArray(message.i) ? message.i : statuses.map((_, k) => k);
            items.forEach((position, k) => {
                const cb = write.callbacks[position];
                if (!cb) return;
                write.callbacks[position] = null;
                write.left--;
                cb(typeof statuses[k] === "number" ? statuses[k] >>> 0 : 0x80000000);
            });
            if (write.left <= 0) writesInFlight.delete(message.id);
            break;
        }
        case "stop":
            await stopServer();
            send({ t: "stopped" });
            break;
        default:
            log(Texts.unknownCommand(message.t));
    }
}
