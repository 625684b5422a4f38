// matter.js as an independent controller of the simulated device: it finds the device over mDNS
// by its discriminator, or establishes PASE with a passcode, and prints one JSON line with the
// outcome. Run it where the device's radio is reachable (the test's network namespace).
//
//   node matter_js_peer.mjs discover|pase|commission packages=DIR discriminator=N [passcode=N]
//        [interface=IF] [timeout=S] [storage=DIR] [trustAttestation=1] [failsafe=S]
//   node matter_js_peer.mjs control|remove|fabrics|open-window packages=DIR storage=DIR [timeout=S]
//        [window=S]
//   node matter_js_peer.mjs cd packages=DIR vendor=N product=N file=PATH
//
// `commission` runs matter.js's whole commissioning flow (attestation, CSR, certificates, CASE,
// CommissioningComplete), then toggles On/Off over the operational session and reads it back.
// With failsafe=S, the controller arms S-second fail-safes and stops before CommissioningComplete.
// `control`, `remove` and `fabrics` act over CASE on the node a `commission` with the same
// storage commissioned.
//
// DIR holds the node_modules of tools/npm/matter (installed outside the repository). The options
// have no leading dashes: matter.js takes every --option on the command line as its own.
import { createRequire } from "node:module";
import path from "node:path";

function parseArguments(argv) {
    const options = { action: argv[0], timeout: 30 };
    for (const argument of argv.slice(1)) {
        const separator = argument.indexOf("=");
        options[argument.slice(0, separator)] = argument.slice(separator + 1);
    }
    return options;
}

// Reads Basic Information's VendorName (1) and VendorID (2) of endpoint 0 over the PASE session.
async function readBasicInformation(require, controller, session) {
    const { ExchangeManager, DedicatedChannelExchangeProvider, InteractionClientMessenger } =
        require("@matter/protocol");
    const provider = new DedicatedChannelExchangeProvider(controller.env.get(ExchangeManager), session);
    const messenger = await InteractionClientMessenger.create(provider);
    try {
        await messenger.sendReadRequest({
            attributeRequests: [
                { endpointId: 0, clusterId: 0x28, attributeId: 1 },
                { endpointId: 0, clusterId: 0x28, attributeId: 2 },
            ],
            isFabricFiltered: false,
            interactionModelRevision: 11,
        });
        const values = [];
        for await (const chunk of messenger.readDataReports()) {
            for (const entry of chunk.attributeReports ?? []) {
                const data = entry.attributeData;
                values.push({
                    attribute: data?.path?.attributeId,
                    // The value as matter.js decoded it (a TLV element stream).
                    value: data?.data?.map?.(element => element.value),
                    status: entry.attributeStatus?.status?.status,
                });
            }
        }
        return values;
    } finally {
        await messenger.close();
    }
}

// A ReadRequest's reports as {endpoint, cluster, attribute, value | status}.
async function readPaths(messenger, attributeRequests) {
    await messenger.sendReadRequest({ attributeRequests, isFabricFiltered: false, interactionModelRevision: 11 });
    const values = [];
    let chunks = 0;
    for await (const chunk of messenger.readDataReports()) {
        ++chunks;
        for (const entry of chunk.attributeReports ?? []) {
            const data = entry.attributeData;
            const path = data?.path ?? entry.attributeStatus?.path ?? {};
            values.push({
                endpoint: path.endpointId,
                cluster: path.clusterId,
                attribute: path.attributeId,
                version: data?.dataVersion,
                value: data?.data?.map?.(element => element.value),
                status: entry.attributeStatus?.status?.status,
            });
        }
    }
    return { values, chunks };
}

// Interactions on the PASE session: reads of Descriptor and On/Off, a wildcard read, Toggle, and
// a subscription to On/Off whose report on change arrives on an exchange the device opens. Prints
// a JSON line after the invoke and after the subscription is made, so that the test can act on
// the main processor's side, then the final line.
async function interact(require, controller, session, options) {
    const { ExchangeManager, DedicatedChannelExchangeProvider, InteractionClientMessenger } =
        require("@matter/protocol");
    const { TlvNoArguments, TlvDataReport, TlvStatusResponse } = require("@matter/types");
    const exchanges = controller.env.get(ExchangeManager);
    const provider = new DedicatedChannelExchangeProvider(exchanges, session);
    const result = {};
    const withMessenger = async body => {
        const messenger = await InteractionClientMessenger.create(provider);
        try {
            return await body(messenger);
        } finally {
            await messenger.close();
        }
    };
    result.descriptor = await withMessenger(m =>
        readPaths(m, [
            { endpointId: 0, clusterId: 0x1d, attributeId: 0 },
            { endpointId: 1, clusterId: 0x1d, attributeId: 0 },
            { endpointId: 1, clusterId: 0x1d, attributeId: 1 },
        ]),
    );
    result.onOff = await withMessenger(m => readPaths(m, [{ endpointId: 1, clusterId: 6, attributeId: 0 }]));
    const wildcard = await withMessenger(m => readPaths(m, [{}]));
    result.wildcard = {
        chunks: wildcard.chunks,
        reports: wildcard.values.length,
        clusters: [...new Set(wildcard.values.map(v => `${v.endpoint}/${v.cluster}`))],
        statuses: wildcard.values.filter(v => v.status !== undefined).length,
    };
    const invoke = await withMessenger(m =>
        m.sendInvokeCommand({
            invokeRequests: [
                { commandPath: { endpointId: 1, clusterId: 6, commandId: 2 }, commandFields: TlvNoArguments.encodeTlv(undefined) },
            ],
            suppressResponse: false,
            timedRequest: false,
            interactionModelRevision: 11,
        }),
    );
    result.toggle = (invoke?.invokeResponses ?? []).map(r => r.status?.status?.status ?? (r.command ? "data" : undefined));
    result.afterToggle = (await withMessenger(m => readPaths(m, [{ endpointId: 1, clusterId: 6, attributeId: 0 }]))).values;
    report({ stage: "invoked", ...result });

    // Reports of the subscription come on exchanges the device opens.
    const handler = exchanges.getProtocolHandler(1);
    const original = handler.onNewExchange.bind(handler);
    const reports = [];
    let notify;
    const changed = new Promise(resolve => (notify = resolve));
    let subscriptionId;
    handler.onNewExchange = async (exchange, message) => {
        if (message.payloadHeader.messageType !== 5) {
            return original(exchange, message);
        }
        const data = TlvDataReport.decode(message.payload);
        if (data.subscriptionId !== subscriptionId) {
            return original(exchange, message);
        }
        const values = (data.attributeReports ?? []).map(r => r.attributeData?.data?.map?.(e => e.value));
        reports.push(values);
        await exchange.send(1, TlvStatusResponse.encode({ status: 0, interactionModelRevision: 11 }));
        await exchange.close();
        if (values.length > 0) {
            notify();
        }
    };
    const messenger = await InteractionClientMessenger.create(provider);
    try {
        await messenger.sendSubscribeRequest({
            attributeRequests: [{ endpointId: 1, clusterId: 6, attributeId: 0 }],
            keepSubscriptions: false,
            minIntervalFloorSeconds: 0,
            maxIntervalCeilingSeconds: Number(options.maxInterval ?? 30),
            isFabricFiltered: false,
            interactionModelRevision: 11,
        });
        const priming = [];
        for await (const chunk of messenger.readDataReports()) {
            subscriptionId = chunk.subscriptionId;
            for (const entry of chunk.attributeReports ?? []) {
                priming.push(entry.attributeData?.data?.map?.(e => e.value));
            }
        }
        const response = await messenger.nextMessage(4);
        const { TlvSubscribeResponse } = require("@matter/types");
        const decoded = TlvSubscribeResponse.decode(response.payload);
        result.subscription = { id: decoded.subscriptionId, maxInterval: decoded.maxInterval, priming };
    } finally {
        await messenger.close();
    }
    report({ stage: "subscribed", subscription: result.subscription });
    const timeout = new Promise(resolve => setTimeout(resolve, Number(options.waitReport ?? 20) * 1000));
    await Promise.race([changed, timeout]);
    result.reports = reports;
    return result;
}

// A test Certification Declaration for the device's vendor and product, signed by the test CD
// signer every matter.js controller knows (written to `file`, DER).
async function certificationDeclaration(require, options) {
    const { Crypto, Environment } = require("@matter/general");
    require("@matter/nodejs");
    const { CertificationDeclaration } = require("@matter/protocol");
    const crypto = Environment.default.get(Crypto);
    const cd = await CertificationDeclaration.generate(crypto, Number(options.vendor), Number(options.product));
    const { writeFileSync } = await import("node:fs");
    writeFileSync(options.file, new Uint8Array(cd));
    return options.file;
}

// The whole commissioning flow, then Toggle and a read of On/Off over CASE.
async function commission(require, controller, longDiscriminator, timeout, options) {
    const result = {};
    const node = await controller.peers.commission({
        longDiscriminator,
        passcode: Number(options.passcode),
        timeout,
        autoSubscribe: false,
        // Attestation findings (our own test PAA is not in matter.js's trust store) are reported,
        // not fatal, when the test says so.
        onAttestationFailure: options.trustAttestation
            ? findings => {
                  result.attestationFindings = findings.map(f => String(f?.code ?? f?.message ?? f));
                  return true;
              }
            : undefined,
    });
    result.commissioned = true;
    result.nodeId = String(node?.state?.commissioning?.peerAddress?.nodeId ?? "");
    result.fabricIndex = Number(node?.state?.commissioning?.peerAddress?.fabricIndex ?? 0);
    report({ stage: "commissioned", ...result });
    Object.assign(result, await toggleAndRead(require, node));
    return result;
}

// Toggle and a read of On/Off over the node's operational session.
async function toggleAndRead(require, node) {
    const { OnOffClient } = require("@matter/node/behaviors/on-off");
    await node.parts.get(1).commandsOf(OnOffClient).toggle();
    report({ stage: "toggled", toggled: true });
    const { Read } = require("@matter/protocol");
    const { OnOff } = require("@matter/types/clusters/on-off");
    return { toggled: true, onOffAfterToggle: await readValues(node, Read(Read.Attribute({ endpoint: 1, cluster: OnOff, attributes: ["onOff"] }))) };
}

async function readValues(node, request) {
    const values = [];
    for await (const chunk of node.interaction.read(request)) {
        for await (const entry of chunk) {
            if (entry.kind === "attr-value") {
                values.push(entry.value);
            }
        }
    }
    return values;
}

// The node this controller commissioned before (from its storage), or undefined.
function knownNode(controller) {
    return [...controller.peers][0];
}

// Rejects when `promise` has not settled within `seconds` (matter.js retries CASE on its own).
function within(seconds, promise) {
    let timer;
    const expiry = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no answer within ${seconds} s`)), seconds * 1000);
    });
    return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// Actions on the node commissioned before: `control` toggles it over CASE, `remove` sends
// RemoveFabric for the controller's own fabric, `fabrics` reads the Fabrics list, `open-window`
// opens an enhanced commissioning window (a new passcode; the device gets only its verifier).
async function operate(require, controller, options) {
    const { Seconds } = require("@matter/main");
    const node = knownNode(controller);
    if (node === undefined) {
        return { error: "NoNode", message: "no commissioned node in the controller's storage" };
    }
    const seconds = Number(options.timeout);
    if (options.action === "control") {
        return await within(seconds, toggleAndRead(require, node));
    }
    if (options.action === "open-window") {
        const window = await within(seconds, node.openEnhancedCommissioningWindow(Seconds(Number(options.window ?? 180))));
        return { opened: true, passcode: window.passcode, discriminator: window.discriminator, manual: window.manualPairingCode };
    }
    if (options.action === "remove") {
        await within(seconds, node.decommission());
        return { removed: true };
    }
    const { Read } = require("@matter/protocol");
    const { OperationalCredentials } = require("@matter/types/clusters/operational-credentials");
    const request = Read({ fabricFilter: false }, Read.Attribute({ endpoint: 0, cluster: OperationalCredentials, attributes: ["fabrics"] }));
    const [fabrics] = await within(seconds, readValues(node, request));
    return { fabrics: (fabrics ?? []).map(f => ({ index: f.fabricIndex, label: f.label, nodeId: String(f.nodeId) })) };
}

// A controller that arms the fail-safe for `failsafe` seconds and goes silent before
// CommissioningComplete (it cannot even disarm the fail-safe): what the device added under the
// fail-safe must go when it expires. matter.js's commissioning commands all pass through one
// function, wrapped here.
function abandonAfterAddNoc(options) {
    const file = path.join(path.resolve(options.packages), "node_modules/@matter/protocol/dist/cjs/peer/AdministratorCommands.js");
    const { AdministratorCommands } = createRequire(file)(file);
    const invoke = AdministratorCommands.invoke;
    const seconds = Number(options.failsafe);
    AdministratorCommands.invoke = (interaction, request, ...rest) => {
        if (request.command === "commissioningComplete") {
            throw new Error("controller gone before CommissioningComplete");
        }
        if (request.command === "armFailSafe") {
            if (Number(request.fields?.expiryLengthSeconds) === 0) {
                throw new Error("controller gone before disarming the fail-safe");
            }
            request = { ...request, fields: { ...request.fields, expiryLengthSeconds: seconds } };
        }
        return invoke(interaction, request, ...rest);
    };
}

function report(result) {
    process.stdout.write(JSON.stringify(result) + "\n");
}

async function main() {
    const options = parseArguments(process.argv.slice(2));
    // matter.js reads its configuration from the environment when it loads.
    if (options.storage) {
        process.env.MATTER_STORAGE_PATH = options.storage;
    }
    if (options.interface) {
        process.env.MATTER_MDNS_NETWORKINTERFACE = options.interface;
    }
    process.env.MATTER_MDNS_IPV4 = "false";
    const require = createRequire(path.join(path.resolve(options.packages), "package.json"));
    if (options.action === "cd") {
        report({ cd: await certificationDeclaration(require, options) });
        return;
    }
    const { Seconds, ServerNode } = require("@matter/main");
    const controller = await ServerNode.create({
        id: "ostrel-test-controller",
        network: { port: 0, ipv4: false, ble: false },
        controller: { adminFabricLabel: options.label ?? "ostrel tests", ble: false },
        commissioning: { enabled: false },
    });
    await controller.start();
    const longDiscriminator = Number(options.discriminator);
    const timeout = Seconds(Number(options.timeout));
    try {
        if (options.action === "discover") {
            const node = await controller.peers.locate({ longDiscriminator, timeout });
            // What matter.js read from the device's DNS-SD records.
            const c = node?.state?.commissioning ?? {};
            report({
                found: node !== undefined,
                discriminator: c.discriminator,
                commissioningMode: c.commissioningMode,
                vendorId: c.vendorId,
                productId: c.productId,
                deviceName: c.deviceName,
                pairingHint: c.pairingHint,
                addresses: (c.addresses ?? []).map(a => `${a.ip ?? a.peripheralAddress}:${a.port ?? ""}`),
            });
        } else if (options.action === "pase") {
            const session = await controller.peers.pase({
                longDiscriminator,
                passcode: Number(options.passcode),
                timeout,
            });
            const result = { pase: true, session: String(session?.name ?? session?.id ?? "") };
            if (options.read) {
                try {
                    result.read = await readBasicInformation(require, controller, session);
                } catch (error) {
                    result.read = { error: String(error?.message ?? error) };
                }
            }
            if (options.im) {
                try {
                    Object.assign(result, await interact(require, controller, session, options));
                } catch (error) {
                    result.im = { error: String(error?.stack ?? error) };
                }
            }
            report(result);
            // CloseSession travels encrypted: the device can only act on it with the right keys.
            await session?.initiateClose?.();
        } else if (options.action === "commission") {
            if (options.failsafe) {
                abandonAfterAddNoc(options);
            }
            report(await commission(require, controller, longDiscriminator, timeout, options));
        } else if (["control", "remove", "fabrics", "open-window"].includes(options.action)) {
            report(await operate(require, controller, options));
        } else {
            throw new Error("unknown action " + options.action);
        }
    } catch (error) {
        report({ error: String(error?.name ?? "Error"), message: String(error?.message ?? error) });
    } finally {
        await controller.close();
    }
}

main().then(
    () => process.exit(0),
    error => {
        report({ error: "crash", message: String(error?.stack ?? error) });
        process.exit(3);
    },
);
