"use strict";
// A small foreign OPC UA server for the client tests: security None, anonymous, on 127.0.0.1 at the
// port given (--port), its certificate store in --pki. Nodes: ns=1;s=Temp (Double 21.5),
// ns=1;i=1001 (Int16, writable), ns=1;s=Flag (Boolean, writable), ns=1;s=Text (String, writable);
// folders Plant/Boiler1 with T (ns=1;s=Plant.T, Double, writable) and P (ns=1;s=Plant.P, Float,
// read only), and an empty folder Plant/Empty.
// --secure: SignAndEncrypt with Basic256Sha256 only, and a certificate of its own made at start.
// --policy NAME: SignAndEncrypt with that policy only (Basic256, Basic128Rsa15, ...), certificate
// as with --secure.
// --loop: a folder Loop holding folder A (ns=1;s=Loop.A, variable X), which holds folder B
// (ns=1;s=Loop.B, variable Y) and refers back to Loop; B refers back to A.
// --deep N: a chain of N folders Deep/L1/.../LN (ns=1;s=Deep.L<k>), each with a variable V.
// --hold-browse: Browse requests wait unanswered until {cmd:"release"}, so a test's cancel always
// meets a browse still under way, whatever the machine's pace.
// One JSON command a line on standard input, one answer a line on standard output, starting "@@":
//   {cmd:"start"} / {cmd:"stop"}                   open or shut the endpoint (same port)
//   {cmd:"set", node, value, status?, time?}      value (kept when absent), status code, source
//                                                 time (ISO text or milliseconds since 1970)
//   {cmd:"get", node}                             {ok, value, type}
//   {cmd:"held"}                                  {ok, count}: Browse requests waiting (--hold-browse)
//   {cmd:"release"}                               answers the waiting ones; no more are held
// It prints @@{"ready":true,...} once the endpoint is open.
const readline = require("node:readline");
for (const name of ["log", "info", "warn", "debug"])
    console[name] = (...args) => process.stderr.write(args.map(String).join(" ") + "\n");
const opcua = require("node-opcua");
const { OPCUAServer, DataType, Variant, MessageSecurityMode, SecurityPolicy } = opcua;

const port = Number(process.argv[process.argv.indexOf("--port") + 1]);
// The server's own certificate store: a folder of the test's.
const pki = process.argv[process.argv.indexOf("--pki") + 1];
const secure = process.argv.includes("--secure");
const policy = process.argv.includes("--policy") ? process.argv[process.argv.indexOf("--policy") + 1] : "";
const loop = process.argv.includes("--loop");
const deep = process.argv.includes("--deep") ? Number(process.argv[process.argv.indexOf("--deep") + 1]) : 0;
let holding = process.argv.includes("--hold-browse");
const held = []; // Browse requests waiting for "release"
let server = null;
const nodes = new Map();
const kept = new Map(); // values across a stop and start

function answer(message) {
    process.stdout.write("@@" + JSON.stringify(message) + "\n");
}

async function start() {
    server = new OPCUAServer({
        port,
        hostname: "127.0.0.1",
        securityModes: [secure || policy ? MessageSecurityMode.SignAndEncrypt : MessageSecurityMode.None],
        securityPolicies: [policy ? SecurityPolicy[policy] : secure ? SecurityPolicy.Basic256Sha256 : SecurityPolicy.None],
        allowAnonymous: true,
        serverCertificateManager: new opcua.OPCUACertificateManager({
            rootFolder: pki,
            automaticallyAcceptUnknownCertificate: true
        })
    });
    await server.initialize();
    const browse = server._on_BrowseRequest.bind(server);
    server._on_BrowseRequest = (message, channel) => {
        if (holding) held.push(() => browse(message, channel));
        else browse(message, channel);
    };
    const ns = server.engine.addressSpace.getOwnNamespace();
    const objects = server.engine.addressSpace.rootFolder.objects;
    const define = (id, name, dataType, value, writable) => {
        const previous = kept.get(id);
        const variable = ns.addVariable({
            organizedBy: objects, browseName: name, nodeId: id, dataType,
            accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            minimumSamplingInterval: 0
        });
        variable.setValueFromSource(previous || new Variant({ dataType, value }));
        nodes.set(id, variable);
    };
    define("ns=1;s=Temp", "Temp", DataType.Double, 21.5, false);
    define("ns=1;i=1001", "I1001", DataType.Int16, 0, true);
    define("ns=1;s=Flag", "Flag", DataType.Boolean, false, true);
    define("ns=1;s=Text", "Text", DataType.String, "", true);
    const plant = ns.addFolder(objects, { browseName: "Plant", nodeId: "ns=1;s=Plant" });
    const boiler = ns.addFolder(plant, { browseName: "Boiler1", nodeId: "ns=1;s=Plant.Boiler1" });
    ns.addFolder(plant, { browseName: "Empty", nodeId: "ns=1;s=Plant.Empty" });
    for (const [id, name, dataType, writable] of [["ns=1;s=Plant.T", "T", DataType.Double, true],
                                                  ["ns=1;s=Plant.P", "P", DataType.Float, false]]) {
        const access = writable ? "CurrentRead | CurrentWrite" : "CurrentRead";
        // Kept with the others, so tests set and read them too.
        nodes.set(id, ns.addVariable({ componentOf: boiler, browseName: name, nodeId: id, dataType,
                                       accessLevel: access, userAccessLevel: access,
                                       value: new Variant({ dataType, value: 1 }) }));
    }
    if (loop) {
        const top = ns.addFolder(objects, { browseName: "Loop", nodeId: "ns=1;s=Loop" });
        const a = ns.addFolder(top, { browseName: "A", nodeId: "ns=1;s=Loop.A" });
        const b = ns.addFolder(a, { browseName: "B", nodeId: "ns=1;s=Loop.B" });
        a.addReference({ referenceType: "Organizes", nodeId: top.nodeId });
        b.addReference({ referenceType: "Organizes", nodeId: a.nodeId });
        for (const [folder, name] of [[a, "X"], [b, "Y"]])
            ns.addVariable({ componentOf: folder, browseName: name, nodeId: `${folder.nodeId.toString()}.${name}`,
                             dataType: DataType.Int32, value: new Variant({ dataType: DataType.Int32, value: 1 }) });
    }
    let parent = deep > 0 ? ns.addFolder(objects, { browseName: "Deep", nodeId: "ns=1;s=Deep" }) : null;
    for (let level = 1; level <= deep; ++level) {
        parent = ns.addFolder(parent, { browseName: `L${level}`, nodeId: `ns=1;s=Deep.L${level}` });
        ns.addVariable({ componentOf: parent, browseName: "V", nodeId: `ns=1;s=Deep.L${level}.V`,
                         dataType: DataType.Int32, value: new Variant({ dataType: DataType.Int32, value: level }) });
    }
    await server.start();
}

async function stop() {
    if (!server) return;
    const s = server;
    server = null;
    for (const [id, variable] of nodes) kept.set(id, variable.readValue().value.clone());
    await s.shutdown(0);
}

async function run(cmd) {
    switch (cmd.cmd) {
        case "start":
            await start();
            return { ok: true };
        case "stop":
            await stop();
            return { ok: true };
        case "set": {
            const variable = nodes.get(cmd.node);
            const current = variable.readValue();
            const value = cmd.value === undefined ? current.value
                : new Variant({ dataType: current.value.dataType, value: cmd.value });
            const time = cmd.time === undefined ? new Date() : new Date(cmd.time);
            variable.setValueFromSource(value, opcua.getStatusCodeFromCode(cmd.status === undefined ? 0 : cmd.status >>> 0), time);
            return { ok: true };
        }
        case "get": {
            const dv = nodes.get(cmd.node).readValue();
            let value = dv.value.value;
            if (value instanceof Date) value = value.toISOString();
            return { ok: true, value, type: dv.value.dataType };
        }
        case "held":
            return { ok: true, count: held.length };
        case "release":
            holding = false;
            // A request whose client has gone meanwhile is answered to a closed channel: no matter.
            for (const answerHeld of held.splice(0)) {
                try {
                    answerHeld();
                } catch (err) {
                    console.warn(String(err));
                }
            }
            return { ok: true };
        default:
            return { ok: false, error: "unknown command" };
    }
}

const lines = readline.createInterface({ input: process.stdin });
// Commands wait for the first start.
let queue = start().then(() => answer({ ready: true, port }), (err) => answer({ ready: false, error: String(err) }));
lines.on("line", (line) => {
    queue = queue.then(async () => {
        try {
            answer(await run(JSON.parse(line)));
        } catch (err) {
            answer({ ok: false, error: String(err && err.message ? err.message : err) });
        }
    });
});
lines.on("close", () => stop().finally(() => process.exit(0)));
