-- Wireshark dissector for Intercom link captures: the UART link between the desk device's main
-- processor and its Wi-Fi/BLE co-processor, as written by `ostrel link monitor --pcap FILE` or by
-- a test's pcap::LinkCapture.
--
--   tshark -X lua_script:tools/wireshark/intercom.lua -r capture.pcap
--   wireshark -X lua_script:tools/wireshark/intercom.lua capture.pcap
--
-- (or copy this file into ~/.local/lib/wireshark/plugins/).
--
-- Secrets never show in a field: the Wi-Fi passphrase, key-store contents of the backup channel,
-- key material typed into `crypto write` and the output of `crypto dump` are shown as their length
-- and zeroed in the raw payload field; unused frame bytes (which hold the sender's earlier
-- messages) are zeroed too. The capture file itself still holds them.
--
-- Each capture record (link type 147, LINKTYPE_USER0) is a 4-byte capture header -- version 1,
-- direction (0: main processor -> co-processor, 1: co-processor -> main processor), two zero
-- bytes -- followed by one whole 1024-byte frame: channel (1 byte), payload size (2 bytes, LE),
-- payload, unused bytes, and the CRC-16 at offset 1022 over the first size + 3 bytes.
--
-- Every field has a filter name under "intercom." (intercom.channel, intercom.wifi.ssid,
-- intercom.ble.command, ...); Ethernet frames of the WifiData channel go on to Wireshark's own
-- dissectors, so `intercom.channel == 2 && arp` works.

-- Exclusive or: Wireshark's Lua 5.2 has bit32; builds on another Lua may offer neither library.
local function bxor_arithmetic(a, b)
    local result, place = 0, 1
    while a > 0 or b > 0 do
        local x, y = a % 2, b % 2
        if x ~= y then result = result + place end
        a, b, place = (a - x) / 2, (b - y) / 2, place * 2
    end
    return result
end
local bxor = (bit32 and bit32.bxor) or (bit and bit.bxor) or bxor_arithmetic

local intercom = Proto("intercom", "Intercom link")

local TO_CP, FROM_CP = 0, 1
local FRAME_SIZE, PAYLOAD_CAPACITY, CHECK_OFFSET, CAPTURE_HEADER = 1024, 1019, 1022, 4

-- ---------------------------------------------------------------- names of values on the wire

local channel_names = {
    [0] = "Input", [1] = "Wifi", [2] = "WifiData", [3] = "StatusLights", [4] = "Cli", [5] = "Ble",
    [6] = "CryptoBackup", [7] = "TlsCrypto", [8] = "Matter", [9] = "SlInfo", [10] = "Debug",
    [11] = "Meta",
}
local direction_names = {
    [TO_CP] = "main processor -> co-processor", [FROM_CP] = "co-processor -> main processor",
}
local meta_types = { [0] = "ChannelReady", [1] = "Heartbeat" }

local input_devices = { [0] = "Button", [1] = "Switch", [2] = "Encoder" }
local input_buttons = { [0] = "Ok", [1] = "Back", [2] = "Start" }
local input_actions = { [0] = "Press", [1] = "Release" }
local input_positions = { [0] = "Vorn", [1] = "Status", [2] = "Off", [3] = "Apps", [4] = "Settings" }

local wifi_types = {
    [0] = "Init", [1] = "Scan", [2] = "Connect", [3] = "Disconnect", [4] = "BackendInfo",
    [5] = "Forget", [6] = "Deinit",
}
local wifi_statuses = {
    [0] = "Ok", [1] = "Error", [2] = "Timeout", [3] = "AlreadyConnected",
    [4] = "AlreadyDisconnected", [5] = "ScanNotPossible", [6] = "AccessPointNotFound",
    [7] = "AuthenticationFailed", [8] = "ConfigurationFailed",
}
local wifi_security = {
    [0] = "Open", [1] = "Wpa", [2] = "Wpa2", [3] = "Wep", [4] = "WpaWpa2Mixed", [5] = "Wpa3",
    [6] = "Wpa3Transition", [7] = "Unsupported",
}
local wifi_states = { [0] = "Disconnected", [1] = "Connected", [2] = "Reconnecting" }

local lights_commands = { [0] = "RunPreset", [1] = "SetBrightness" }
local lights_presets = {
    [0] = "Off", [1] = "StaticColor", [2] = "Fade", [3] = "RainbowGradient", [4] = "Blink",
    [5] = "Notification",
}

local cli_types = { [0] = "Spawn", [1] = "Disconnect", [2] = "Data", [3] = "Reserved" }

local ble_sources = { [0] = "Unknown", [1] = "System", [2] = "Service" }
local ble_frame_types = { [0] = "Unknown", [1] = "Request", [2] = "Response" }
local ble_system_commands = {
    [0] = "Unknown", [1] = "Init", [2] = "Deinit", [3] = "Enable", [4] = "Disable",
    [5] = "GetStatus", [6] = "SetStatus", [7] = "ForgetPairing",
}
local ble_service_commands = { [0] = "Unknown", [1] = "Init", [2] = "Deinit", [3] = "Run", [4] = "Update" }
local ble_statuses = {
    [0] = "Reset", [1] = "Initialization", [2] = "Ready", [3] = "Advertising", [4] = "Connectable",
    [5] = "Connected", [6] = "Error",
}
local ble_services = {
    [0] = "Generic Access", [1] = "Generic Attribute", [2] = "Device Information",
    [3] = "Battery Service", [4] = "Nordic UART", [5] = "HM10 UART",
}
local ble_characteristics = {
    [0] = { [0] = "Device Name", [1] = "Appearance" },
    [1] = { [0] = "Service Changed" },
    [2] = { [0] = "Serial Number", [1] = "Hardware Revision", [2] = "Software Revision" },
    [3] = { [0] = "Battery Level", [1] = "Battery Status" },
    [4] = { [0] = "Uart Rx", [1] = "Uart Tx", [2] = "Uart Cnt" },
    [5] = { [0] = "HM10 Rx", [1] = "HM10 Tx" },
}

local backup_commands = {
    [0] = "Read", [1] = "Write", [2] = "NwpInit", [3] = "NwpDeinit", [4] = "UserDataWipe",
    [5] = "Ask", [6] = "Nack", [0xFFFFFFFF] = "Error",
}

local tls_types = { [0] = "GetCertificate", [1] = "SignMessage" }
local tls_statuses = { [0] = "Ok", [1] = "ErrorTimeout", [2] = "ErrorInternal" }
local tls_keys = { [0] = "Intermediate", [1] = "Device" }

local matter_types = {
    [0] = "Initialization", [1] = "BackendReady", [2] = "SwitchState", [3] = "SwitchStartupMode",
    [4] = "Reset", [5] = "Commission", [6] = "PairingCodes", [7] = "CommissionStatus",
    [8] = "FabricCountUpdate",
}
local matter_switch_states = { [0] = "Unknown", [1] = "Off", [2] = "On" }
local matter_startup_modes = { [0] = "Off", [1] = "On", [2] = "Toggle", [3] = "Last" }
local matter_commissioning = { [0] = "NeverStarted", [1] = "Started", [2] = "Complete", [3] = "Failed" }

-- ---------------------------------------------------------------- fields

local F = {}
local function field(key, value) F[key] = value end

field("version", ProtoField.uint8("intercom.capture.version", "Capture header version"))
field("direction", ProtoField.uint8("intercom.direction", "Direction", base.DEC, direction_names))
field("channel", ProtoField.uint8("intercom.channel", "Channel", base.DEC, channel_names))
field("size", ProtoField.uint16("intercom.size", "Payload size"))
field("payload", ProtoField.bytes("intercom.payload", "Payload"))
field("unused", ProtoField.bytes("intercom.unused", "Unused bytes"))
field("check", ProtoField.uint16("intercom.check", "Check", base.HEX))
field("check_computed", ProtoField.uint16("intercom.check.computed", "Computed check", base.HEX))
field("check_good", ProtoField.bool("intercom.check.good", "Check good"))

field("meta_type", ProtoField.uint8("intercom.meta.type", "Meta type", base.DEC, meta_types))
field("meta_channel", ProtoField.uint8("intercom.meta.channel", "Opened channel", base.DEC, channel_names))

field("input_device", ProtoField.uint8("intercom.input.device", "Device", base.DEC, input_devices))
field("input_padding", ProtoField.uint8("intercom.input.padding", "Padding", base.HEX))
field("input_button", ProtoField.uint8("intercom.input.button", "Button", base.DEC, input_buttons))
field("input_action", ProtoField.uint8("intercom.input.action", "Action", base.DEC, input_actions))
field("input_switch", ProtoField.uint8("intercom.input.switch", "Switch position", base.DEC, input_positions))
field("input_delta", ProtoField.int16("intercom.input.encoder_delta", "Encoder steps"))

field("wifi_type", ProtoField.uint8("intercom.wifi.type", "Type", base.DEC, wifi_types))
field("wifi_status", ProtoField.uint8("intercom.wifi.status", "Status", base.DEC, wifi_statuses))
field("wifi_ssid", ProtoField.stringz("intercom.wifi.ssid", "SSID"))
field("wifi_passphrase_length", ProtoField.uint8("intercom.wifi.passphrase_length", "Passphrase length"))
field("wifi_security", ProtoField.uint8("intercom.wifi.security", "Security", base.DEC, wifi_security))
field("wifi_hw_address", ProtoField.ether("intercom.wifi.hw_address", "Station address"))
field("wifi_scan_count", ProtoField.uint8("intercom.wifi.scan.count", "Networks"))
field("wifi_scan_ssid", ProtoField.stringz("intercom.wifi.scan.ssid", "SSID"))
field("wifi_scan_security", ProtoField.uint8("intercom.wifi.scan.security", "Security", base.DEC, wifi_security))
field("wifi_scan_rssi", ProtoField.uint8("intercom.wifi.scan.rssi", "RSSI magnitude (-dBm)"))
field("wifi_state", ProtoField.uint8("intercom.wifi.state", "Link state", base.DEC, wifi_states))
field("wifi_bssid", ProtoField.ether("intercom.wifi.bssid", "BSSID"))
field("wifi_rssi", ProtoField.int32("intercom.wifi.rssi", "RSSI (dBm)"))
field("wifi_channel", ProtoField.uint16("intercom.wifi.channel", "Radio channel"))

field("lights_command", ProtoField.uint8("intercom.lights.command", "Command", base.DEC, lights_commands))
field("lights_preset", ProtoField.uint8("intercom.lights.preset", "Preset", base.DEC, lights_presets))
field("lights_brightness", ProtoField.uint8("intercom.lights.brightness", "Brightness (%)"))
field("lights_color", ProtoField.uint32("intercom.lights.color", "Colour (0xAARRGGBB)", base.HEX))
field("lights_red", ProtoField.uint8("intercom.lights.red", "Red"))
field("lights_green", ProtoField.uint8("intercom.lights.green", "Green"))
field("lights_blue", ProtoField.uint8("intercom.lights.blue", "Blue"))
field("lights_alpha", ProtoField.uint8("intercom.lights.alpha", "Alpha"))

field("cli_type", ProtoField.uint8("intercom.cli.type", "Type", base.DEC, cli_types, 0xC0))
field("cli_length", ProtoField.uint8("intercom.cli.length", "Length", base.DEC, nil, 0x3F))
field("cli_data", ProtoField.bytes("intercom.cli.data", "Terminal bytes"))
field("cli_text", ProtoField.string("intercom.cli.text", "Text"))

field("ble_result", ProtoField.uint8("intercom.ble.result", "Result"))
field("ble_command", ProtoField.uint8("intercom.ble.command", "Command"))
field("ble_service_index", ProtoField.uint16("intercom.ble.service_index", "Service index", base.DEC, ble_services))
field("ble_num", ProtoField.uint32("intercom.ble.num", "Frame counter"))
field("ble_source", ProtoField.uint8("intercom.ble.source", "Source", base.DEC, ble_sources))
field("ble_frame_type", ProtoField.uint8("intercom.ble.frame_type", "Frame type", base.DEC, ble_frame_types))
field("ble_data_size", ProtoField.uint32("intercom.ble.data_size", "Data size"))
field("ble_data", ProtoField.bytes("intercom.ble.data", "Data"))
field("ble_status", ProtoField.uint8("intercom.ble.status", "BLE status", base.DEC, ble_statuses))
field("ble_address", ProtoField.stringz("intercom.ble.address", "Peer address"))
field("ble_char_count", ProtoField.uint32("intercom.ble.char_count", "Characteristics"))
field("ble_char_index", ProtoField.uint16("intercom.ble.char.index", "Characteristic index"))
field("ble_char_name", ProtoField.string("intercom.ble.char.name", "Characteristic"))
field("ble_char_data_size", ProtoField.uint16("intercom.ble.char.data_size", "Value size"))
field("ble_char_frame_type", ProtoField.uint8("intercom.ble.char.frame_type", "Entry type", base.DEC, ble_frame_types))
field("ble_char_seq", ProtoField.uint32("intercom.ble.char.seq_num", "Sequence number"))
field("ble_char_data", ProtoField.bytes("intercom.ble.char.data", "Value"))

field("backup_cmd", ProtoField.uint32("intercom.backup.cmd", "Command", base.DEC, backup_commands))
field("backup_address", ProtoField.uint32("intercom.backup.address", "Flash address", base.HEX))
field("backup_data_size", ProtoField.uint32("intercom.backup.data_size", "Data size"))
field("backup_data", ProtoField.bytes("intercom.backup.data", "Data"))

field("tls_type", ProtoField.uint8("intercom.tls.type", "Type", base.DEC, tls_types))
field("tls_status", ProtoField.uint8("intercom.tls.status", "Status", base.DEC, tls_statuses))
field("tls_id", ProtoField.uint16("intercom.tls.id", "Request id"))
field("tls_key_id", ProtoField.uint8("intercom.tls.key_id", "Key", base.DEC, tls_keys))
field("tls_message", ProtoField.bytes("intercom.tls.message", "Message"))
field("tls_message_length", ProtoField.uint32("intercom.tls.message_length", "Message length"))
field("tls_certificate", ProtoField.bytes("intercom.tls.certificate", "Certificate (DER)"))
field("tls_certificate_length", ProtoField.uint32("intercom.tls.certificate_length", "Certificate length"))
field("tls_signature", ProtoField.bytes("intercom.tls.signature", "Signature (DER)"))
field("tls_signature_length", ProtoField.uint32("intercom.tls.signature_length", "Signature length"))

field("matter_type", ProtoField.uint8("intercom.matter.type", "Type", base.DEC, matter_types))
field("matter_hw_version", ProtoField.uint8("intercom.matter.hw_version", "Hardware version"))
field("matter_hw_version_str", ProtoField.stringz("intercom.matter.hw_version_str", "Hardware version text"))
field("matter_cd", ProtoField.bytes("intercom.matter.cd", "Certification Declaration"))
field("matter_cd_length", ProtoField.uint16("intercom.matter.cd_length", "Certification Declaration length"))
field("matter_switch_state", ProtoField.uint8("intercom.matter.switch_state", "Switch state", base.DEC, matter_switch_states))
field("matter_startup_mode", ProtoField.uint8("intercom.matter.startup_mode", "Start-up mode", base.DEC, matter_startup_modes))
field("matter_success", ProtoField.uint8("intercom.matter.success", "Codes generated"))
field("matter_qr_code", ProtoField.stringz("intercom.matter.qr_code", "QR code text"))
field("matter_manual_code", ProtoField.stringz("intercom.matter.manual_code", "Manual pairing code"))
field("matter_commission_status", ProtoField.uint8("intercom.matter.commission_status", "Commissioning", base.DEC, matter_commissioning))
field("matter_fabric_count", ProtoField.uint8("intercom.matter.fabric_count", "Fabrics"))

field("slinfo_key", ProtoField.stringz("intercom.slinfo.key", "Key"))
field("slinfo_value", ProtoField.stringz("intercom.slinfo.value", "Value"))
field("slinfo_is_last", ProtoField.uint8("intercom.slinfo.is_last", "Last property"))

field("debug_data", ProtoField.bytes("intercom.debug.data", "Data"))

local fields = {}
for _, f in pairs(F) do fields[#fields + 1] = f end
intercom.fields = fields

local E = {
    bad_check = ProtoExpert.new("intercom.check.bad", "Check does not match the frame",
        expert.group.CHECKSUM, expert.severity.ERROR),
    bad_size = ProtoExpert.new("intercom.size.bad", "Payload size above 1019: the frame is invalid",
        expert.group.MALFORMED, expert.severity.ERROR),
    truncated = ProtoExpert.new("intercom.truncated", "Record shorter than a whole frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    header = ProtoExpert.new("intercom.capture.unknown", "Unknown capture header version",
        expert.group.UNDECODED, expert.severity.WARN),
    malformed = ProtoExpert.new("intercom.malformed", "Message outside the channel's protocol",
        expert.group.MALFORMED, expert.severity.WARN),
    secret = ProtoExpert.new("intercom.secret", "Carries a secret (shown only as its length)",
        expert.group.SECURITY, expert.severity.NOTE),
}
intercom.experts = { E.bad_check, E.bad_size, E.truncated, E.header, E.malformed, E.secret }

local eth_dissector = Dissector.get("eth_withoutfcs")

-- ---------------------------------------------------------------- helpers

local function name_of(names, value)
    return names[value] or ("unknown " .. tostring(value))
end

-- CRC-16, polynomial 0x0007, MSB first, initial value 0, no reflection, no final XOR.
local crc_table = {}
for i = 0, 255 do
    local crc = i * 256
    for _ = 1, 8 do
        if crc >= 0x8000 then
            crc = bxor((crc * 2) % 0x10000, 0x0007)
        else
            crc = (crc * 2) % 0x10000
        end
    end
    crc_table[i] = crc
end

local function crc16(bytes)
    local crc = 0
    for i = 1, #bytes do
        local index = bxor(math.floor(crc / 256), bytes:byte(i))
        crc = bxor((crc * 256) % 0x10000, crc_table[index])
    end
    return crc
end

local function malformed(tree, text)
    tree:add_proto_expert_info(E.malformed, text)
end

-- A NUL-terminated text in a fixed-size field.
local function text_of(range)
    return range:stringz()
end

-- Printable text for the info column: control characters as escapes, at most `limit` bytes.
local function printable(bytes, limit)
    local out = {}
    for i = 1, math.min(#bytes, limit) do
        local b = bytes:byte(i)
        if b == 13 then out[#out + 1] = "\\r"
        elseif b == 10 then out[#out + 1] = "\\n"
        elseif b == 27 then out[#out + 1] = "\\e"
        elseif b < 32 or b > 126 then out[#out + 1] = string.format("\\x%02x", b)
        else out[#out + 1] = string.char(b) end
    end
    if #bytes > limit then out[#out + 1] = "..." end
    return table.concat(out)
end

-- ---------------------------------------------------------------- secrets

-- Ranges (tvb offset, length) of the current frame that hold a secret; the raw payload field shows
-- them zeroed.
local frame_secrets = {}

-- A bytes field takes its shown value as a Lua string of raw bytes.
local function zeros(length)
    return string.rep("\0", length)
end

-- A secret field: its length, never its bytes.
local function add_secret(tree, field, range, what)
    frame_secrets[#frame_secrets + 1] = { range:offset(), range:len() }
    local item = tree:add(field, range, zeros(range:len()))
    item:set_text(string.format("%s: %d bytes (not shown)", what, range:len()))
    item:add_proto_expert_info(E.secret)
    return item
end

local function masked_bytes(range)
    local bytes = range:raw()
    for _, secret in ipairs(frame_secrets) do
        local first = math.max(secret[1] - range:offset(), 0)
        local last = math.min(secret[1] + secret[2] - range:offset(), #bytes)
        if first < last then
            bytes = bytes:sub(1, first) .. zeros(last - first) .. bytes:sub(last + 1)
        end
    end
    return bytes
end

-- Key material crosses the Cli channel in `crypto write` lines (typed, and echoed back) and in the
-- output of `crypto dump`. Keystrokes come a few at a time, so the typed line is followed frame by
-- frame on the first pass; the verdict of each frame is kept for later passes.
local cli = {}
local cli_secret_frames = {}
local SECRET_OUTPUT = { "crypto write", "crypto dump" }
local PROMPT = "917>: "

local function forget_cli()
    cli = { typed = "", secret_line = false, hiding_output = false }
    cli_secret_frames = {}
end
forget_cli()
intercom.init = forget_cli  -- a new capture starts afresh

local function starts_with(text, prefix)
    return text:sub(1, #prefix) == prefix
end

local function typed_secret(line)
    return starts_with(line:gsub("^%s+", ""), "crypto write ")
end

local function typed_dump(line)
    return starts_with(line:gsub("^%s+", ""), "crypto dump")
end

local function cli_typed_is_secret(raw)
    local secret = cli.secret_line
    for i = 1, #raw do
        local b = raw:byte(i)
        if b == 13 or b == 10 then
            cli.hiding_output = cli.hiding_output or cli.secret_line or typed_dump(cli.typed)
            cli.typed, cli.secret_line = "", false
        elseif b == 3 then
            cli.typed, cli.secret_line = "", false
        elseif b == 8 or b == 127 then
            cli.typed = cli.typed:sub(1, -2)
        elseif b >= 32 and b < 127 then
            cli.typed = cli.typed .. string.char(b)
            if typed_secret(cli.typed) then cli.secret_line, secret = true, true end
        end
    end
    return secret
end

local function cli_output_is_secret(raw)
    local names_secret = false
    for _, command in ipairs(SECRET_OUTPUT) do
        if raw:find(command, 1, true) then names_secret = true end
    end
    local secret = cli.hiding_output or cli.secret_line or names_secret
    if names_secret then
        cli.hiding_output = true
    elseif cli.hiding_output and raw:find(PROMPT, 1, true) then
        cli.hiding_output = false
    end
    return secret
end

local function cli_data_is_secret(pinfo, raw, direction)
    if not pinfo.visited then
        if direction == TO_CP then
            cli_secret_frames[pinfo.number] = cli_typed_is_secret(raw)
        else
            cli_secret_frames[pinfo.number] = cli_output_is_secret(raw)
        end
    end
    return cli_secret_frames[pinfo.number] == true
end

local function expect_size(tree, payload, size, what)
    if payload:len() ~= size then
        malformed(tree, string.format("%s are %d bytes, this one has %d", what, size, payload:len()))
        return false
    end
    return true
end

-- ---------------------------------------------------------------- channels

local decoders = {}

decoders[11] = function(p, pinfo, tree)
    if not expect_size(tree, p, 2, "Meta messages") then return "Meta outside the protocol" end
    local type = p(0, 1):uint()
    tree:add(F.meta_type, p(0, 1))
    if type == 0 then
        tree:add(F.meta_channel, p(1, 1))
        if p(1, 1):uint() > 10 then malformed(tree, "ChannelReady for a channel above 10") end
        return "ChannelReady " .. name_of(channel_names, p(1, 1):uint())
    elseif type == 1 then
        return "Heartbeat"
    end
    malformed(tree, "Unknown meta type")
    return "Meta type " .. type
end

decoders[0] = function(p, pinfo, tree)
    if not expect_size(tree, p, 4, "Input events") then return "malformed event" end
    local device = p(0, 1):uint()
    tree:add(F.input_device, p(0, 1))
    tree:add(F.input_padding, p(1, 1))
    if device == 0 then
        tree:add(F.input_button, p(2, 1))
        tree:add(F.input_action, p(3, 1))
        return string.format("Button %s %s", name_of(input_buttons, p(2, 1):uint()),
            name_of(input_actions, p(3, 1):uint()))
    elseif device == 1 then
        tree:add(F.input_switch, p(2, 1))
        return "Switch " .. name_of(input_positions, p(2, 1):uint())
    elseif device == 2 then
        tree:add_le(F.input_delta, p(2, 2))
        return string.format("Encoder %+d", p(2, 2):le_int())
    end
    malformed(tree, "Unknown input device")
    return "unknown device " .. device
end

local function wifi_request(p, tree)
    if not expect_size(tree, p, 100, "Wi-Fi requests") then return "malformed request" end
    local type = p(0, 1):uint()
    tree:add(F.wifi_type, p(0, 1))
    local summary = name_of(wifi_types, type) .. " request"
    if type == 2 then
        tree:add(F.wifi_ssid, p(1, 34))
        -- The passphrase is a secret: a capture shows whether one was sent and how long it is.
        local passphrase = p(35, 64)
        frame_secrets[#frame_secrets + 1] = { passphrase:offset(), passphrase:len() }
        local length = #passphrase:stringz()
        local item = tree:add(F.wifi_passphrase_length, passphrase, length)
        item:append_text(" (not shown)")
        if length > 0 then item:add_proto_expert_info(E.secret) end
        tree:add(F.wifi_security, p(99, 1))
        summary = string.format("%s SSID \"%s\" %s", summary, text_of(p(1, 34)),
            name_of(wifi_security, p(99, 1):uint()))
    end
    return summary
end

local function wifi_response(p, tree)
    if not expect_size(tree, p, 1016, "Wi-Fi responses") then return "malformed response" end
    local type = p(0, 1):uint()
    tree:add(F.wifi_type, p(0, 1))
    tree:add(F.wifi_status, p(1, 1))
    local status = name_of(wifi_statuses, p(1, 1):uint())
    if type == 0 then
        tree:add(F.wifi_hw_address, p(4, 6))
        return string.format("Init response %s, station %s", status, tostring(p(4, 6):ether()))
    elseif type == 1 then
        local count = p(1012, 1):uint()
        local list = tree:add(F.wifi_scan_count, p(1012, 1))
        if count > 28 then malformed(list, "more than 28 scan results") count = 28 end
        for i = 0, count - 1 do
            local entry = p(4 + 36 * i, 36)
            local sub = list:add(intercom, entry, string.format("Network %d: %s", i + 1,
                text_of(entry(0, 34))))
            sub:add(F.wifi_scan_ssid, entry(0, 34))
            sub:add(F.wifi_scan_security, entry(34, 1))
            sub:add(F.wifi_scan_rssi, entry(35, 1))
        end
        return string.format("Scan response %s, %d networks", status, count)
    elseif type == 4 then
        tree:add(F.wifi_state, p(4, 1))
        tree:add(F.wifi_bssid, p(5, 6))
        tree:add_le(F.wifi_rssi, p(12, 4))
        tree:add_le(F.wifi_channel, p(16, 2))
        return string.format("Link report %s: %s", status, name_of(wifi_states, p(4, 1):uint()))
    end
    return string.format("%s response %s", name_of(wifi_types, type), status)
end

decoders[1] = function(p, pinfo, tree, direction)
    if direction == TO_CP then return wifi_request(p, tree) end
    return wifi_response(p, tree)
end

decoders[3] = function(p, pinfo, tree)
    if not expect_size(tree, p, 6, "Lights commands") then return "malformed command" end
    local id = p(0, 1):uint()
    tree:add(F.lights_command, p(0, 1))
    if id == 0 then
        tree:add(F.lights_preset, p(1, 1))
        local colour = tree:add_le(F.lights_color, p(2, 4))
        colour:add(F.lights_blue, p(2, 1))
        colour:add(F.lights_green, p(3, 1))
        colour:add(F.lights_red, p(4, 1))
        colour:add(F.lights_alpha, p(5, 1))
        return string.format("RunPreset %s #%02x%02x%02x", name_of(lights_presets, p(1, 1):uint()),
            p(4, 1):uint(), p(3, 1):uint(), p(2, 1):uint())
    elseif id == 1 then
        tree:add(F.lights_brightness, p(1, 1))
        if p(1, 1):uint() > 100 then malformed(tree, "brightness above 100") end
        return string.format("SetBrightness %d%%", p(1, 1):uint())
    end
    malformed(tree, "Unknown lights command")
    return "command " .. id
end

decoders[4] = function(p, pinfo, tree, direction)
    if p:len() < 1 then malformed(tree, "empty Cli message") return "empty" end
    local status = p(0, 1):uint()
    local type, length = math.floor(status / 64), status % 64
    tree:add(F.cli_type, p(0, 1))
    tree:add(F.cli_length, p(0, 1))
    if p:len() ~= 1 + length then
        malformed(tree, string.format("length %d in the status byte, %d bytes follow", length,
            p:len() - 1))
    end
    if type ~= 2 then
        if length ~= 0 then malformed(tree, "only Data carries bytes") end
        if type == 3 then malformed(tree, "reserved message type") end
        return name_of(cli_types, type)
    end
    local available = math.min(length, p:len() - 1)
    if available <= 0 then return "Data (empty)" end
    local data = p(1, available)
    local raw = data:raw()
    if cli_data_is_secret(pinfo, raw, direction) then
        add_secret(tree, F.cli_data, data, "Key material")
        tree:add(F.cli_text, data, ""):set_text("Text: (key material, not shown)")
        return string.format("Data %d: (key material, not shown)", available)
    end
    tree:add(F.cli_data, data)
    tree:add(F.cli_text, data, printable(raw, 64))
    return string.format("Data %d: %s", available, printable(raw, 40))
end

local function ble_state(p, tree)
    tree:add(F.ble_status, p(0, 1))
    tree:add(F.ble_address, p(1, 18))
    local address = text_of(p(1, 18))
    return name_of(ble_statuses, p(0, 1):uint()) .. (address ~= "" and (" " .. address) or "")
end

local function ble_system(p, tree, header, data)
    local command = p(1, 1):uint()
    header.command:append_text(" (" .. name_of(ble_system_commands, command) .. ")")
    local summary = string.format("System %s %s", name_of(ble_system_commands, command),
        name_of(ble_frame_types, p(9, 1):uint()))
    if data == nil then return summary end
    if (command == 5 or command == 6) and data:len() == 19 then
        return summary .. ": " .. ble_state(data, tree)
    elseif command == 3 and data:len() == 1 then
        tree:add(F.ble_status, data(0, 1))
        return summary .. ": " .. name_of(ble_statuses, data(0, 1):uint())
    end
    tree:add(F.ble_data, data)
    return summary
end

local function ble_pack(service, data, tree)
    if data:len() < 4 then malformed(tree, "characteristic pack without its count") return 0 end
    local count = data(0, 4):le_uint()
    tree:add_le(F.ble_char_count, data(0, 4))
    local offset = 4
    for i = 1, count do
        if offset + 9 > data:len() then
            malformed(tree, string.format("pack ends before characteristic %d of %d", i, count))
            break
        end
        local index = data(offset, 2):le_uint()
        local size = data(offset + 2, 2):le_uint()
        local names = ble_characteristics[service] or {}
        local name = names[index] or ("index " .. index)
        local length = math.min(9 + size, data:len() - offset)
        local entry = tree:add(intercom, data(offset, length), "Characteristic " .. name)
        entry:add_le(F.ble_char_index, data(offset, 2))
        entry:add(F.ble_char_name, data(offset, 2), name)
        entry:add_le(F.ble_char_data_size, data(offset + 2, 2))
        entry:add(F.ble_char_frame_type, data(offset + 4, 1))
        entry:add_le(F.ble_char_seq, data(offset + 5, 4))
        if names[index] == nil then malformed(entry, "no such characteristic in this service") end
        if size > 0 then
            if offset + 9 + size > data:len() then
                malformed(entry, "value runs past the frame")
                break
            end
            entry:add(F.ble_char_data, data(offset + 9, size))
        end
        offset = offset + 9 + size
    end
    return count
end

local function ble_service(p, tree, header, data)
    local command = p(1, 1):uint()
    local service = p(2, 2):le_uint()
    header.command:append_text(" (" .. name_of(ble_service_commands, command) .. ")")
    local summary = string.format("Service %s %s %s", ble_services[service] or ("index " .. service),
        name_of(ble_service_commands, command), name_of(ble_frame_types, p(9, 1):uint()))
    if ble_services[service] == nil then malformed(tree, "service index above 5") end
    if data == nil then return summary end
    local count = ble_pack(service, data, tree)
    return string.format("%s, %d characteristics", summary, count)
end

decoders[5] = function(p, pinfo, tree)
    if p:len() < 14 then malformed(tree, "shorter than the 14-byte BLE header") return "malformed" end
    local header = tree:add(intercom, p(0, 14), "BLE header")
    header:add(F.ble_result, p(0, 1))
    local command = header:add(F.ble_command, p(1, 1))
    header:add_le(F.ble_service_index, p(2, 2))
    header:add_le(F.ble_num, p(4, 4))
    header:add(F.ble_source, p(8, 1))
    header:add(F.ble_frame_type, p(9, 1))
    header:add_le(F.ble_data_size, p(10, 4))
    local size = p(10, 4):le_uint()
    local data
    if size > p:len() - 14 then
        malformed(tree, string.format("data size %d, %d bytes follow", size, p:len() - 14))
        size = p:len() - 14
    end
    if p:len() > 1004 then malformed(tree, "BLE frames are at most 1004 bytes") end
    if size > 0 then data = p(14, size) end
    local parts = { command = command }
    local source = p(8, 1):uint()
    local summary
    if source == 1 then
        summary = ble_system(p, tree, parts, data)
    elseif source == 2 then
        summary = ble_service(p, tree, parts, data)
    else
        malformed(tree, "unknown source")
        summary = "unknown source"
    end
    return summary .. string.format(" result=%d", p(0, 1):uint())
end

decoders[6] = function(p, pinfo, tree, direction)
    if p:len() < 12 then malformed(tree, "shorter than the 12-byte backup header") return "malformed" end
    local cmd = p(0, 4):le_uint()
    tree:add_le(F.backup_cmd, p(0, 4))
    tree:add_le(F.backup_address, p(4, 4))
    tree:add_le(F.backup_data_size, p(8, 4))
    local size = p(8, 4):le_uint()
    if size > 512 or size > p:len() - 12 then
        malformed(tree, string.format("data size %d: at most 512 and the bytes present", size))
        size = math.min(512, p:len() - 12)
    end
    if size > 0 then add_secret(tree, F.backup_data, p(12, size), "Key-store data") end
    if direction == FROM_CP and p:len() ~= 524 then malformed(tree, "replies are 524 bytes") end
    local name = name_of(backup_commands, cmd)
    if direction == FROM_CP and cmd == 0 then
        return string.format("Read data, %d bytes", size)
    elseif cmd == 1 then
        return string.format("Write %d bytes at 0x%05x", size, p(4, 4):le_uint())
    end
    return name
end

decoders[7] = function(p, pinfo, tree, direction)
    if direction == TO_CP then
        if not expect_size(tree, p, 812, "TLS requests") then return "malformed request" end
        local type = p(0, 1):uint()
        tree:add(F.tls_type, p(0, 1))
        tree:add_le(F.tls_id, p(2, 2))
        tree:add(F.tls_key_id, p(4, 1))
        local summary = string.format("%s request %d, %s key", name_of(tls_types, type),
            p(2, 2):le_uint(), name_of(tls_keys, p(4, 1):uint()))
        if type == 1 then
            local length = p(808, 4):le_uint()
            tree:add_le(F.tls_message_length, p(808, 4))
            local used = length % 65536
            if used > 800 then malformed(tree, "message longer than 800 bytes") used = 800 end
            if used > 0 then tree:add(F.tls_message, p(8, used)) end
            summary = summary .. string.format(", %d bytes", used)
        end
        return summary
    end
    if not expect_size(tree, p, 808, "TLS responses") then return "malformed response" end
    local type = p(0, 1):uint()
    tree:add(F.tls_type, p(0, 1))
    tree:add(F.tls_status, p(1, 1))
    tree:add_le(F.tls_id, p(2, 2))
    local summary = string.format("%s response %d %s", name_of(tls_types, type), p(2, 2):le_uint(),
        name_of(tls_statuses, p(1, 1):uint()))
    if type == 0 then
        local length = p(804, 4):le_uint()
        tree:add_le(F.tls_certificate_length, p(804, 4))
        if length > 800 then malformed(tree, "certificate longer than 800 bytes") length = 0 end
        if length > 0 then tree:add(F.tls_certificate, p(4, length)) end
    elseif type == 1 then
        local length = p(84, 4):le_uint()
        tree:add_le(F.tls_signature_length, p(84, 4))
        if length > 80 then malformed(tree, "signature longer than 80 bytes") length = 0 end
        if length > 0 then tree:add(F.tls_signature, p(4, length)) end
    end
    return summary
end

decoders[8] = function(p, pinfo, tree, direction)
    if not expect_size(tree, p, 538, "Matter frames") then return "malformed frame" end
    local type = p(0, 1):uint()
    tree:add(F.matter_type, p(0, 1))
    local summary = name_of(matter_types, type)
    local from_main = { [0] = true, [2] = true, [3] = true, [4] = true, [5] = true }
    local from_cp = { [1] = true, [2] = true, [6] = true, [7] = true, [8] = true }
    if (direction == TO_CP and not from_main[type]) or (direction == FROM_CP and not from_cp[type]) then
        malformed(tree, "this type does not travel in this direction")
    end
    if type == 0 then
        tree:add(F.matter_hw_version, p(2, 1))
        tree:add(F.matter_hw_version_str, p(3, 20))
        local length = p(536, 2):le_uint()
        tree:add_le(F.matter_cd_length, p(536, 2))
        if length > 512 then malformed(tree, "declaration longer than 512 bytes") length = 512 end
        if length > 0 then tree:add(F.matter_cd, p(24, length)) end
        summary = string.format("%s hardware %d \"%s\"", summary, p(2, 1):uint(), text_of(p(3, 20)))
    elseif type == 2 then
        tree:add(F.matter_switch_state, p(2, 1))
        summary = summary .. " " .. name_of(matter_switch_states, p(2, 1):uint())
    elseif type == 3 then
        tree:add(F.matter_startup_mode, p(2, 1))
        summary = summary .. " " .. name_of(matter_startup_modes, p(2, 1):uint())
    elseif type == 6 then
        tree:add(F.matter_success, p(2, 1))
        tree:add(F.matter_qr_code, p(3, 256))
        tree:add(F.matter_manual_code, p(259, 27))
        summary = string.format("%s %s %s", summary, text_of(p(3, 256)), text_of(p(259, 27)))
    elseif type == 7 then
        tree:add(F.matter_commission_status, p(2, 1))
        summary = summary .. " " .. name_of(matter_commissioning, p(2, 1):uint())
    elseif type == 8 then
        tree:add(F.matter_fabric_count, p(2, 1))
        summary = string.format("%s %d", summary, p(2, 1):uint())
    end
    return summary
end

decoders[9] = function(p, pinfo, tree)
    if not expect_size(tree, p, 259, "SlInfo messages") then return "malformed message" end
    tree:add(F.slinfo_key, p(0, 129))
    tree:add(F.slinfo_value, p(129, 129))
    tree:add(F.slinfo_is_last, p(258, 1))
    return string.format("%s = %s%s", text_of(p(0, 129)), text_of(p(129, 129)),
        p(258, 1):uint() == 1 and " (last)" or "")
end

decoders[10] = function(p, pinfo, tree)
    tree:add(F.debug_data, p)
    return string.format("%d bytes", p:len())
end

-- ---------------------------------------------------------------- the frame

local function dissect_frame(frame, pinfo, root, direction)
    local channel = frame(0, 1):uint()
    local size = frame(1, 2):le_uint()
    root:add(F.channel, frame(0, 1))
    local size_item = root:add_le(F.size, frame(1, 2))

    local check_item = root:add_le(F.check, frame(CHECK_OFFSET, 2))
    if size > PAYLOAD_CAPACITY then
        size_item:add_proto_expert_info(E.bad_size)
        return "invalid frame (size " .. size .. ")", false
    end
    local computed = crc16(frame(0, size + 3):raw())
    local good = computed == frame(CHECK_OFFSET, 2):le_uint()
    check_item:add(F.check_computed, frame(CHECK_OFFSET, 2), computed):set_generated()
    check_item:add(F.check_good, frame(CHECK_OFFSET, 2), good):set_generated()
    if not good then check_item:add_proto_expert_info(E.bad_check) end
    if size < PAYLOAD_CAPACITY then
        -- What the sender's buffer held before: earlier messages, secrets among them.
        local unused = frame(3 + size, PAYLOAD_CAPACITY - size)
        root:add(F.unused, unused, zeros(unused:len())):set_text(
            string.format("Unused bytes: %d (not shown)", unused:len()))
    end

    local name = channel_names[channel] or ("channel " .. channel)
    if size == 0 then
        -- Every message of the protocol carries at least one byte.
        if channel ~= 10 then malformed(root, "empty message") end
        return name .. " (empty)", good
    end
    local payload = frame(3, size)
    if channel == 2 then
        root:add(F.payload, payload)
        eth_dissector:call(payload:tvb(), pinfo, root)
        return nil, good
    end
    local decoder = decoders[channel]
    if decoder == nil then
        malformed(root:add(F.payload, payload), "no channel " .. channel .. " in the protocol")
        return name, good
    end
    frame_secrets = {}
    local sub = root:add(intercom, payload, name)
    local summary = decoder(payload, pinfo, sub, direction)
    -- Added once the decoder has said which bytes are secret.
    local payload_item = root:add(F.payload, payload, masked_bytes(payload))
    if #frame_secrets > 0 then payload_item:append_text(" (secret bytes zeroed)") end
    return name .. ": " .. summary, good
end

function intercom.dissector(tvb, pinfo, tree)
    if tvb:len() < CAPTURE_HEADER then return 0 end
    local direction = tvb(1, 1):uint()
    local root = tree:add(intercom, tvb())
    root:add(F.version, tvb(0, 1))
    root:add(F.direction, tvb(1, 1))
    if tvb(0, 1):uint() ~= 1 then
        root:add_proto_expert_info(E.header)
        return tvb:len()
    end
    pinfo.p2p_dir = direction == TO_CP and P2P_DIR_SENT or P2P_DIR_RECV
    pinfo.cols.src = direction == TO_CP and "main" or "co-processor"
    pinfo.cols.dst = direction == TO_CP and "co-processor" or "main"
    if tvb:len() < CAPTURE_HEADER + FRAME_SIZE then
        root:add_proto_expert_info(E.truncated)
        return tvb:len()
    end
    local frame = tvb(CAPTURE_HEADER, FRAME_SIZE)
    local arrow = direction == TO_CP and "-> " or "<- "
    local channel = frame(0, 1):uint()
    root:append_text(string.format(", %s%s", arrow, channel_names[channel] or ("channel " .. channel)))

    pinfo.cols.protocol = "Intercom"
    local summary, good = dissect_frame(frame, pinfo, root, direction)
    if summary ~= nil then
        pinfo.cols.protocol = "Intercom"
        pinfo.cols.info = arrow .. summary .. (good and "" or " [bad check]")
    else
        pinfo.cols.info:prepend(arrow .. "WifiData: ")
        if not good then pinfo.cols.info:append(" [bad check]") end
    end
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, intercom)
