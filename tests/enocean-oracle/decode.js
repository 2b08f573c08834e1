// Decodes telegrams with eep-transcoder for the profile oracle test
// (tests/component/enocean/oracle_test.cpp): node decode.js REQUEST.json ANSWER.json.
// REQUEST: [{"profile":"A5-02-05","telegrams":[["a500008008",STATUS],...]},...], each telegram
// the RORG and its data in hex. ANSWER: per profile null when the package does not know it, else
// per telegram an object of field key to number (null where it gives none), or null.
"use strict";
const fs = require("fs");
const path = require("path");
const transcoder = require(path.join(__dirname, "node_modules", "eep-transcoder"));

// CRC-8 of ESP3 (polynomial 0x07), so that the frame is one a transceiver would send.
function crc8(bytes) {
    let crc = 0;
    for (const b of bytes) {
        crc ^= b;
        for (let i = 0; i < 8; i++) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
    }
    return crc;
}

function frame(dataHex, status) {
    const data = Buffer.concat([Buffer.from(dataHex, "hex"), Buffer.from([1, 2, 3, 4, status])]);
    const optional = Buffer.from([1, 0xff, 0xff, 0xff, 0xff, 0x44, 0]);
    const header = Buffer.from([data.length >> 8, data.length & 0xff, optional.length, 1]);
    const body = Buffer.concat([data, optional]);
    return Buffer.concat([Buffer.from([0x55]), header, Buffer.from([crc8(header)]), body,
                          Buffer.from([crc8(body)])]).toString("hex");
}

function decode(profile, dataHex, status) {
    try {
        const decoded = transcoder.decode(frame(dataHex, status), profile.toLowerCase()).decoded;
        if (!decoded || typeof decoded !== "object") return null;
        const fields = {};
        for (const [key, field] of Object.entries(decoded)) {
            const value = field && field.value !== null && field.value !== undefined
                ? Number(field.value) : NaN;
            fields[key] = Number.isFinite(value) ? value : null;
        }
        return fields;
    } catch (e) {
        return null;
    }
}

const request = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const answer = request.map(({profile, telegrams}) => {
    const results = telegrams.map(([hex, status]) => decode(profile, hex, status));
    return results.some((r) => r !== null) ? results : null;
});
fs.writeFileSync(process.argv[3], JSON.stringify(answer));
