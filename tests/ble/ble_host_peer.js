// The phone of the ble-host tests: ble-host, an independent BLE host stack, on the virtual
// controller of `ostrel-sim --hci-socket`. It scans, connects, optionally exchanges the MTU,
// discovers everything and reads, checking what it gets against the values the main processor
// set; then pairs with LE Secure Connections, writes, subscribes and receives the values the main
// processor sets while subscribed. Prints one line per step; exits 0 when every check held.
//
//   node ble_host_peer.js SOCKET exchange|stay23|reconnect MAIN_PROCESSOR_INPUT MAIN_PROCESSOR_OUTPUT
//
// `reconnect` comes after a run that bonded, once the simulator has restarted: it connects and
// encrypts with the bond ble-host kept, then reads over the encrypted link.
//
// The main processor is `ostrel ble serve`: lines written to its input set values, and its output
// shows the values the peer wrote.
'use strict';

const fs = require('fs');
const net = require('net');
const EventEmitter = require('events');
const { BleManager, AttErrors } = require('ble-host');

const [socketPath, mode, mainInput, mainOutput] = process.argv.slice(2);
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

// The device by its name in the scan response, or (`bonded`) by its service in the advertising
// alone: advertising for its bonded peer only, it answers no other scanner.
async function scan(manager, bonded) {
    return promise((resolve) => {
        const scanner = manager.startScan({ activeScan: true });
        scanner.on('report', (report) => {
            const items = report.parsedDataItems;
            const ours = bonded
                ? report.connectable && (items.serviceUuids || []).includes(
                    '0000308A-0000-1000-8000-00805F9B34FB')
                : items.localName !== undefined;
            if (ours) {
                scanner.stopScan();
                resolve(report);
            }
        });
    });
}

// The main processor sets a value.
function mainSets(line) {
    fs.appendFileSync(mainInput, line + '\n');
}

// Resolves once the main processor's output holds `text`.
function mainShows(text) {
    return new Promise((resolve) => {
        const poll = setInterval(() => {
            if (fs.readFileSync(mainOutput, 'utf8').includes(text)) {
                clearInterval(poll);
                resolve();
            }
        }, 50);
    });
}

// The next value a characteristic notifies or indicates (indications are confirmed).
function nextChange(characteristic) {
    return new Promise((resolve) => {
        characteristic.once('change', (value, isIndication, confirm) => {
            if (isIndication) {
                confirm();
            }
            resolve({ value, isIndication });
        });
    });
}

async function pair(connection) {
    const done = new Promise((resolve) => {
        connection.smp.once('pairingComplete', (result) => resolve(result));
        connection.smp.once('pairingFailed', (reason, remote) =>
            fail('pairing failed: reason ' + reason + (remote ? ' from the device' : '')));
    });
    const encrypted = new Promise((resolve) => connection.smp.once('encrypt', resolve));
    connection.smp.sendPairingRequest({ sc: true, mitm: false, bondingFlags: 1 });
    const result = await done;
    const status = await encrypted;
    return { result, status };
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

    const report = await scan(manager, mode === 'reconnect');
    check(mode === 'reconnect' || report.parsedDataItems.localName === 'Ostrel Test',
        'scan finds the advertising' +
        (mode === 'reconnect' ? ' for the bonded peer' : ' and its scan response: Ostrel Test'));

    const connection = await promise((resolve) =>
        manager.connect(report.addressType, report.address, {}, resolve));
    check(true, 'connected to ' + report.address);
    const gatt = connection.gatt;

    if (mode === 'reconnect') {
        check(connection.smp.hasLtk, 'the bond is known for the device\'s identity');
        const status = await promise((resolve) => {
            connection.smp.once('encrypt', resolve);
            connection.smp.startEncryption();
        });
        check(status === 0, 'encrypted with the bond after the restart');
        const services = await promise((resolve) => gatt.discoverAllPrimaryServices(resolve));
        const gap = services.find((s) => s.uuid === '00001800-0000-1000-8000-00805F9B34FB');
        const found = await promise((resolve) => gap.discoverCharacteristics(resolve));
        const name = await promise((resolve) =>
            found[0].read((error, value) => resolve({ error, value })));
        check(name.error === AttErrors.SUCCESS && name.value.toString() === 'Ostrel Test',
            'read over the encrypted link: ' + (name.value || '').toString());
        await promise((resolve) => { connection.disconnect(); connection.on('disconnect', resolve); });
        clearTimeout(deadline);
        process.exit(0);
    }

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
    // Characteristics by the UUID their declarations carry, and by service.
    const characteristics = {};
    const byService = {};
    let count = 0;
    for (const service of services) {
        const found = await promise((resolve) => service.discoverCharacteristics(resolve));
        for (const c of found) {
            characteristics[c.uuid] = c;
            await promise((resolve) => c.discoverDescriptors(resolve));
        }
        byService[service.uuid] = found;
        count += found.length;
    }
    const hm10 = '0000FFE0-0000-1000-8000-00805F9B34FB';
    check(count === 13 && byService[nus].length === 3 && byService[hm10].length === 2,
        'characteristics and descriptors discovered: ' + count);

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

    const empty = await read('0000FFE2-0000-1000-8000-00805F9B34FB');
    check(empty.error === AttErrors.SUCCESS && empty.value.length === 0,
        'empty read answered with an empty value');

    const { result, status } = await pair(connection);
    check(result.sc && result.bond && status === 0,
        'paired with LE Secure Connections and bonded, link encrypted');
    check(result.rspIdentityAddress && result.rspIdentityAddress.address === '02:4F:53:00:00:02' &&
        result.rspIrk && result.rspIrk.length === 16, 'the device distributed its identity and IRK');

    const rx = characteristics['6E400002-B5A3-F393-E0A9-E50E24DCCA9E'];
    check(rx === byService[nus][0], 'Uart Rx declared with its UUID in wire order');
    // Uart Rx declares no write without response: a command to it goes out on the air, the device
    // drops it, and the main processor sees only the write with response that follows.
    check(!rx.properties.writeWithoutResponse, 'Uart Rx declares no write without response');
    await promise((resolve) => rx.writeWithoutResponse(Buffer.from('dropped command'), resolve));
    const written = await promise((resolve) => rx.write(Buffer.from('hello device'), resolve));
    check(written === AttErrors.SUCCESS, 'write with response answered');
    await mainShows('hello device');
    check(true, 'the main processor got the written value');
    check(!fs.readFileSync(mainOutput, 'utf8').includes('dropped command'),
        'a write without response to a characteristic that allows none reaches nobody');

    const hm10Tx = characteristics['0000FFE1-0000-1000-8000-00805F9B34FB'];
    const subscribed = await promise((resolve) => hm10Tx.writeCCCD(true, false, resolve));
    check(subscribed === AttErrors.SUCCESS, 'subscribed to notifications');
    let change = nextChange(hm10Tx);
    mainSets('HM10 Tx = "note one"');
    let got = await change;
    check(!got.isIndication && got.value.toString() === 'note one',
        'notification of the value the main processor set: ' + got.value.toString());

    const uartTx = characteristics['6E400003-B5A3-F393-E0A9-E50E24DCCA9E'];
    const indicated = await promise((resolve) => uartTx.writeCCCD(false, true, resolve));
    check(indicated === AttErrors.SUCCESS, 'subscribed to indications');
    change = nextChange(uartTx);
    mainSets('Uart Tx = "indicated"');
    got = await change;
    check(got.isIndication && got.value.toString() === 'indicated',
        'indication of the value the main processor set: ' + got.value.toString());

    await promise((resolve) => { connection.disconnect(); connection.on('disconnect', resolve); });
    check(true, 'disconnected');
    clearTimeout(deadline);
    process.exit(0);
}

main().catch((error) => fail(error.stack));
