#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/.

Seeds are small well-formed inputs (and a few near misses) that show each target the shape of
what it reads, so that fuzzing starts deep instead of at random bytes. Run it again after
changing a seed; the files found by fuzzing and merged in (scripts/fuzz --merge) stay.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def esp3(ptype, data, opt=b""):
    header = struct.pack(">HBB", len(data), len(opt), ptype)
    payload = data + opt
    return b"\x55" + header + bytes([crc8(header)]) + payload + bytes([crc8(payload)])


def modbus(body):
    c = crc16(body)
    return body + bytes([c & 0xFF, c >> 8])


def u8(v):
    return struct.pack("<B", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def f64(v):
    return struct.pack("<d", v)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return u32(len(b)) + b


def blob(b):
    return u32(len(b)) + b


SENDER = bytes([0x01, 0x8A, 0x2B, 0x3C])
OPT = bytes([0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x2D, 0x00])

# Telegrams (RORG first) of each profile the gateway decodes.
TELEGRAMS = {
    "F60203": bytes([0xF6, 0x30]) + SENDER + b"\x30",
    "D50001": bytes([0xD5, 0x09]) + SENDER + b"\x00",
    "A50701": bytes([0xA5, 0xB4, 0x00, 0x80, 0x0B]) + SENDER + b"\x00",
    "A50403": bytes([0xA5, 0x80, 0x02, 0x40, 0x08]) + SENDER + b"\x00",
    "A50401": bytes([0xA5, 0x00, 0x7D, 0x90, 0x0A]) + SENDER + b"\x00",
    "A50904": bytes([0xA5, 0x50, 0x28, 0x6E, 0x0E]) + SENDER + b"\x00",
    "D23200": bytes([0xD2, 0x40, 0x12, 0x30]) + SENDER + b"\x00",
    "D23201": bytes([0xD2, 0x00, 0x12, 0x34, 0x56]) + SENDER + b"\x00",
    "D23202": bytes([0xD2, 0x40, 0x12, 0x34, 0x56, 0x78, 0x90]) + SENDER + b"\x00",
    "D20A01": bytes([0xD2, 0x80, 0x50, 0xFE, 0x3C]) + SENDER + b"\x00",
}
TEACH_IN = bytes([0xD4, 0xA0, 0xFF, 0x3E, 0x00, 0x01, 0x04, 0xA5]) + SENDER + b"\x00"
SECURE = bytes([0x32, 0x11, 0x22, 0x33]) + SENDER + b"\x00"


def esp3_reader():
    t = TELEGRAMS
    frame = esp3(1, t["A50401"], OPT)
    return {
        "radio_frame": b"\x00" + frame,
        "two_frames_in_small_chunks": b"\x03\x01\x05\x02" + frame + esp3(1, t["F60203"], OPT),
        "noise_then_frame": b"\x00" + b"\x12\x55\x00" + frame,
        "response": b"\x00" + esp3(2, b"\x00"),
        "common_command": b"\x01\x07" + esp3(5, b"\x17\x01\x00\x00\xea\x60", b"\x01"),
        "bad_header_crc_sync_inside": b"\x00" + b"\x55\x00\x55" + frame,
        "bad_data_crc": b"\x00" + frame[:-1] + bytes([frame[-1] ^ 1]) + frame,
        "empty_packet": b"\x00" + b"\x55\x00\x00\x00\x01" + bytes([crc8(b"\x00\x00\x00\x01")]),
        "too_long": b"\x00" + b"\x55\xff\xff\x02\x01" + bytes([crc8(b"\xff\xff\x02\x01")]),
    }


def eep():
    # Input: profile text, a NUL, then the telegram; the first byte picks the secure setting
    # and learn mode.
    seeds = {}
    for profile, tel in TELEGRAMS.items():
        seeds[profile] = b"\x00" + profile.encode() + b"\x00" + tel
        seeds[profile.lower() + "_short"] = b"\x00" + profile.lower().encode() + b"\x00" + tel[:3]
    seeds["teach_in_learn"] = b"\x02" + b"D20A01\x00" + TEACH_IN
    seeds["secure_rorg"] = b"\x01" + b"A50401\x00" + SECURE
    seeds["unknown_profile"] = b"\x00" + b"FFFFFF\x00" + TELEGRAMS["A50401"]
    seeds["power_fail"] = b"\x00" + b"D23200\x00" + bytes([0xD2, 0x80, 0x12, 0x30]) + SENDER
    return seeds


def modbus_answers():
    # Input as for every chunked reader; the stream is one or more answers.
    poll = modbus(bytes([1, 3, 20]) + bytes(range(20)))
    coil = modbus(bytes([1, 5, 0, 3, 0xFF, 0]))
    reg = modbus(bytes([1, 6, 0, 10, 0x01, 0x2C]))
    return {
        "poll_answer": b"\x00" + poll,
        "poll_answer_in_pieces": b"\x02\x03\x07" + poll,
        "coil_echo": b"\x00" + coil,
        "register_echo_then_poll": b"\x00" + reg + poll,
        "bad_crc": b"\x00" + reg[:-1] + b"\x00",
        "exception": b"\x00" + modbus(bytes([1, 0x83, 2])),
        "too_long": b"\x01\x00" + bytes(300),
    }


# An IPC input is a run of messages: uint8 message id, uint16 length (little-endian), params.
def msgs(*items):
    out = b""
    for msg_id, params in items:
        out += struct.pack("<BH", msg_id, len(params)) + params
    return out


def ipc_services():
    # The first byte picks the service: 0 le_EnOcean, 1 le_ExtAdc, 2 le_EModbus.
    enocean = {
        "send_data": msgs((0, u8(1) + blob(TELEGRAMS["A50401"]) + blob(OPT))),
        "delete_sensor": msgs((1, text("E018a2b3c"))),
        "learn_mode": msgs((2, b"")),
        "add_then_remove_handler": msgs((3, u64(7)), (4, u64(1))),
        "truncated_bytes": msgs((0, u8(1) + u32(1000) + b"\x01")),
    }
    # le_ExtAdc: message ids and parameters as le_ExtAdc_wire.h lists them.
    adc = {
        "address_gain_speed": msgs((0, u32(1)), (1, u32(0x0F) + u32(2)), (2, u32(1))),
        "get_value": msgs((4, u32(7) + u32(1))),
        "converter_edges": msgs((7, u32(1) + f64(0.0) + f64(10.0)),
                                (9, u32(1) + f64(2.0) + f64(8.0) + f64(0.5))),
        "interval_measure_interface": msgs((5, u32(1000)), (6, b""), (8, u32(3) + u32(1))),
        "lock_unlock": msgs((10, b""), (10, b""), (11, b"")),
        "handlers": msgs((12, u8(1) + u64(5)), (14, u8(2) + u64(6)), (13, u64(1)), (15, u64(2))),
        "bus_path": msgs((3, text("/dev/i2c-4"))),
    }
    emodbus = {
        "start_stop": msgs((0, b""), (1, b"")),
        "send_request": msgs((2, blob(bytes([1, 3, 0, 47, 0, 10, 0, 0])))),
        "set_baud": msgs((3, u32(19200)), (3, u32(1234))),
        "add_then_remove_handler": msgs((4, u64(3)), (5, u64(1))),
        "oversized_request": msgs((2, u32(300) + bytes(300))),
    }
    # 3: the parameter reader alone: count of reads, reads (low 3 bits the kind: u8, u16, u32,
    # i64, double, bool, text, bytes; the rest the limit), then the bytes.
    reads = bytes([6 | (16 << 3), 7 | (8 << 3), 5, 4, 2])
    seeds = {
        "reader_values": b"\x03" + bytes([len(reads)]) + reads
        + text("E018a2b3c") + blob(b"\x01\x02") + b"\x01" + f64(2.5) + u32(7),
        "reader_text_too_long": b"\x03\x01" + bytes([6 | (2 << 3)]) + text("abc"),
    }
    for i, group in enumerate((enocean, adc, emodbus)):
        for name, body in group.items():
            seeds[["enocean", "extadc", "emodbus"][i] + "_" + name] = bytes([i]) + body
    return seeds


def io_value(kind, v=None):
    if kind == 0:
        return u32(0)
    if kind == 1:
        return u32(1) + u8(1 if v else 0)
    if kind == 2:
        return u32(2) + f64(v)
    return u32(kind) + text(v)


def datahub():
    # The first byte picks the service: even io, odd datahub (dhub's).
    io = {
        "create_push_get": msgs(
            (1, text("app/temp") + u32(2) + text("degC")),
            (6, text("app/temp") + u32(2) + u64(9)),
            (5, text("app/temp") + f64(0) + io_value(2, 21.5)),
            (4, text("app/temp") + io_value(2, 20.0)),
        ),
        "json_batch": msgs(
            (0, text("sensors/E01/data") + u32(4) + text("")),
            (8, text("sensors/E01/data") + f64(1.0) + io_value(4, '{"a":1}')
             + text("sensors/E01/data") + f64(2.0) + io_value(4, "[1,2]")),
        ),
        "string_default_mark_delete": msgs(
            (1, text("cfg/name") + u32(3) + text("")),
            (4, text("cfg/name") + io_value(3, "gateway")),
            (3, text("cfg/name")),
            (7, u64(1)),
            (2, text("cfg/name")),
        ),
        "bool_trigger": msgs(
            (1, text("out/on") + u32(1) + text("")),
            (5, text("out/on") + f64(0) + io_value(1, True)),
            (1, text("out/go") + u32(0) + text("")),
            (5, text("out/go") + f64(0) + io_value(0)),
        ),
    }
    dhub = {
        "create_list_get": msgs(
            (4, u8(1) + text("app/level") + u32(2) + text("%") + u8(1) + text("12.5")),
            (0, text("") + text("")),
            (1, text("app/level")),
        ),
        "push_values": msgs(
            (4, u8(1) + text("app/cfg") + u32(4) + text("") + u8(0) + text("")),
            (2, text("app/cfg") + u8(1) + text('{"k":[true,null]}')),
            (4, u8(1) + text("app/t") + u32(0) + text("") + u8(0) + text("")),
            (2, text("app/t") + u8(0) + text("")),
        ),
        "watch_push_delete": msgs(
            (3, text("app/")),
            (4, u8(1) + text("app/s") + u32(3) + text("") + u8(1) + text("x")),
            (2, text("app/s") + u8(1) + text("hello")),
            (5, text("app/s")),
        ),
    }
    seeds = {"io_" + k: b"\x00" + v for k, v in io.items()}
    seeds.update({"dhub_" + k: b"\x01" + v for k, v in dhub.items()})
    return seeds


def handshake():
    def hello(pid, size):
        return u32(0) + u32(size) + text(pid)

    return {
        "io": hello("quenmira-io-1", 65536),
        "wrong_protocol": hello("quenmira-io-2", 65536),
        "wrong_size": hello("quenmira-io-1", 4096),
        "request_first": u32(1) + u32(0) + text("x"),
        "long_id": hello("q" * 200, 65536),
        "trailing_byte": hello("quenmira-io-1", 65536) + b"\x00",
    }


def sensor_files():
    # Input: first byte 0 the sensor list, 1 the learning history; then the file.
    return {
        "list": b"\x00E018a2b3c\nE01000001\nE0badcafe\n",
        "list_crlf_blank_bad": b"\x00E018a2b3c\r\n\n#note\nEzz000000\nE01000002 trailing\n",
        "list_no_newline": b"\x00E018a2b3c",
        "history": b"\x01E018a2b3c\nE01000001\n",
        "history_long_line": b"\x01" + b"x" * 40 + b"E018a2b3c\n",
    }


def dhub_values():
    # Input: first byte the type (trigger, boolean, numeric, string, json), then the text.
    return {
        "trigger": b"\x00",
        "true": b"\x01true",
        "number": b"\x02-12.5e3",
        "hex_number": b"\x020x1p3",
        "inf": b"\x02inf",
        "string": b"\x03hello world",
        "json_object": b'\x04{"a":[1,2.5,"x",null,true]}',
        "json_bad": b"\x04{\"a\":",
    }


def eep_profiles():
    # Two bytes of profile index, the sender flag, then the telegram.
    return {
        "4bs": b"\x00\x00\x00" + bytes.fromhex("a5000080080102030400"),
        "4bs_teach_in": b"\x00\x05\x00" + bytes.fromhex("a5082800000102030400"),
        "rps_with_status": b"\x00\x90\x00" + bytes.fromhex("f630010203043 0".replace(" ", "")),
        "vld_status": b"\x00\x70\x01" + bytes.fromhex("d2042164010203048 0".replace(" ", "")),
        "vld_measurement": b"\x00\x71\x00" + bytes.fromhex("d207610000 01f4".replace(" ", "")),
        "1bs": b"\x00\x60\x00" + bytes.fromhex("d509"),
        "short": b"\x00\x00\x00\xa5\x00",
    }


def eep_profile_files():
    return {
        "number": b"profile A5-02-05 Thermometer\nnumber Temperature 16:8 255..0 0..40 \xc2\xb0C\n",
        "enum_and_conditions": b"profile F6-02-01 Rocker\nmessage T21=1 NU=1\nenum Rocker 0:3\n"
        b"  0 AI\n  1..3 other\nnumber Count 4:3 if 7:1=1\n",
        "divisor": b"profile A5-12-01 Meter\nnumber Energy 0:24 kWh div 30:2 if 29:1=0\n",
        "vld": b"profile D2-01-00 Actuator\nmessage 4:4=4\nnumber Channel 11:5\n"
        b"number Power 16:32 W decimals 1\n",
        "split_field": b"profile A5-13-06 Position\nmessage 24:4=6\n"
        b"number Latitude 0:4+8:8 0..4095 -90..90\n",
        "bad_position": b"profile A5-02-05 T\nnumber T 0:99\n",
        "crlf_and_comment": b"# mine\r\nprofile D5-00-01 C\r\nenum C 7:1\r\n  0 open\r\n",
    }


TARGETS = {
    "esp3_reader": esp3_reader,
    "eep_decode": eep,
    "modbus_answers": modbus_answers,
    "ipc_services": ipc_services,
    "datahub_requests": datahub,
    "ipc_handshake": handshake,
    "sensor_files": sensor_files,
    "dhub_values": dhub_values,
    "eep_profiles": eep_profiles,
    "eep_profile_files": eep_profile_files,
}


def main():
    chosen = sys.argv[1:] or list(TARGETS)
    for target in chosen:
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in TARGETS[target]().items():
            with open(os.path.join(folder, "seed_" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
