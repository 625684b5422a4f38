// The phone of the ble-host tests: ble-host, an independent BLE host stack, on the virtual
// controller of `ostrel-sim --hci-socket`. It scans, connects, optionally exchanges the MTU,
// discovers everything and reads, checking what it gets against the values the main processor
// set. Prints one line per step; exits 0 when every check held.
//
//   node ble_host_peer.js SOCKET exchange|stay23
'use strict';

const net = require('net');
const EventEmitter = require('events');
const { BleManager, AttErrors } = require('ble-host');

const [socketPath, mode] = process.argv.slice(2);
const deadline = setTimeout(() => fail('no end within 60 s'), 60000);

function fail(why) {
    console.log('FAIL: ' + why);
    process.exit(1);
}
function check(condition, what) {
    if (!condition) {
        fail(what);
    }
    console.log('ok: ' + what);
}

// One H4 packet per 'data' event, as ble-host wants its transport.
class H4Socket extends EventEmitter {
    constructor(path) {
        super();
        this.pending = Buffer.alloc(0);
        this.socket = net.createConnection(path);
        this.socket.on('data', (chunk) => this.take(chunk));
        this.socket.on('close', () => this.emit('close'));
        this.socket.on('error', (error) => fail('socket: ' + error.message));
    }
    take(chunk) {
        this.pending = Buffer.concat([this.pending, chunk]);
        for (;;) {
            const length = this.packetLength();
            if (length === 0 || this.pending.length < length) {
                return;
            }
            const packet = this.pending.subarray(0, length);
            this.pending = this.pending.subarray(length);
            this.emit('data', Buffer.from(packet));
        }
    }
    packetLength() {
        const p = this.pending;
        if (p.length >= 3 && p[0] === 0x04) {
            return 3 + p[2];
        }
        if (p.length >= 5 && p[0] === 0x02) {
            return 5 + p.readUInt16LE(3);
        }
        if (p.length > 0 && p[0] !== 0x04 && p[0] !== 0x02) {
            fail('unexpected packet type ' + p[0]);
        }
        return 0;
    }
    write(packet) {
        this.socket.write(packet);
    }
}

function promise(run) {
    return new Promise((resolve) => run(resolve));
}

async function scan(manager) {
    return promise((resolve) => {
        const scanner = manager.startScan({ activeScan: true });
        scanner.on('report', (report) => {
            const name = report.parsedDataItems.localName;
            if (name !== undefined) {
                scanner.stopScan();
                resolve(report);
            }
        });
    });
}

async function main() {
    const manager = await promise((resolve) =>
        BleManager.create(new H4Socket(socketPath), {}, (error, created) => {
            if (error) {
                fail('controller start: ' + error);
            }
            resolve(created);
        }));
    check(true, 'the controller started');

    const report = await scan(manager);
    check(report.parsedDataItems.localName === 'Ostrel Test',
        'scan finds the advertising and its scan response: ' + report.parsedDataItems.localName);

    const connection = await promise((resolve) =>
        manager.connect(report.addressType, report.address, {}, resolve));
    check(true, 'connected to ' + report.address);
    const gatt = connection.gatt;

    if (mode === 'exchange') {
        await promise((resolve) => gatt.exchangeMtu(resolve));
        check(gatt.currentMtu === 240, 'MTU exchanged: ' + gatt.currentMtu);
    } else {
        check(gatt.currentMtu === 23, 'MTU stays at 23 without an exchange');
    }

    const services = await promise((resolve) => gatt.discoverAllPrimaryServices(resolve));
    const uuids = services.map((s) => s.uuid);
    const nus = '6E400001-B5A3-F393-E0A9-E50E24DCCA9E';
    for (const wanted of ['00001800-0000-1000-8000-00805F9B34FB', '0000180A-0000-1000-8000-00805F9B34FB',
        '0000180F-0000-1000-8000-00805F9B34FB', nus]) {
        check(uuids.includes(wanted), 'service ' + wanted + ' discovered');
    }
    const characteristics = {};
    let uartCharacteristics = 0;
    for (const service of services) {
        const found = await promise((resolve) => service.discoverCharacteristics(resolve));
        for (const c of found) {
            characteristics[c.uuid] = c;
            await promise((resolve) => c.discoverDescriptors(resolve));
        }
        if (service.uuid === nus) {
            uartCharacteristics = found.length;
        }
    }
    check(Object.keys(characteristics).length >= 13 && uartCharacteristics === 3,
        'characteristics and descriptors discovered: ' + Object.keys(characteristics).length);

    const read = (uuid) => promise((resolve) =>
        characteristics[uuid].read((error, value) => resolve({ error, value })));
    const name = await read('00002A00-0000-1000-8000-00805F9B34FB');
    check(name.error === AttErrors.SUCCESS && name.value.toString() === 'Ostrel Test',
        'short read: ' + (name.value || '').toString());
    const serial = await read('00002A25-0000-1000-8000-00805F9B34FB');
    const expected = 'SN-0123456789-ABCDEFGHIJ-abcdefghij-0123456789-XYZ';
    check(serial.error === AttErrors.SUCCESS && serial.value.toString() === expected,
        'long read over ' + (mode === 'exchange' ? 'one read' : 'blob reads') + ': ' +
        (serial.value || '').toString());

    await promise((resolve) => { connection.disconnect(); connection.on('disconnect', resolve); });
    check(true, 'disconnected');
    clearTimeout(deadline);
    process.exit(0);
}

main().catch((error) => fail(error.stack));
