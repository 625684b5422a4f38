// matter.js as an independent controller of the simulated device: it finds the device over mDNS
// by its discriminator, or establishes PASE with a passcode, and prints one JSON line with the
// outcome. Run it where the device's radio is reachable (the test's network namespace).
//
//   node matter_js_peer.mjs discover|pase packages=DIR discriminator=N [passcode=N]
//        [interface=IF] [timeout=S] [storage=DIR]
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
    const { Seconds, ServerNode } = require("@matter/main");
    const controller = await ServerNode.create({
        id: "ostrel-test-controller",
        network: { port: 0, ipv4: false, ble: false },
        controller: { adminFabricLabel: "ostrel tests", ble: false },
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
            report(result);
            // CloseSession travels encrypted: the device can only act on it with the right keys.
            await session?.initiateClose?.();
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
