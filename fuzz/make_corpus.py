#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz harness into fuzz/corpus/<target>/.

The seeds are small inputs that reach the interesting paths at once: the answers and argument
lists the agent really meets, text with Cyrillic, emoji and broken UTF-8, terminal sequences.
Run it again after changing a seed list; it replaces the folders it writes.
"""
import hashlib
import json
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
REPORTS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "corpus" / "reports"

# Text that every text-handling harness should start from.
TEXTS = [
    b"",
    b"VEK-20240501-0A1B2C3D",
    "Привет, мир".encode(),
    "日本語😀".encode(),
    b"<script>alert(1)</script> & \"quotes\" \\ back",
    "line\u2028sep\u2029para".encode(),
    b"tab\tnl\ncr\rnul\x00del\x7f",
    b"\xff\xfe invalid \xc3( \xe2\x28\xa1 \xf0\x28\x8c\x28",
    b"\xc0\xaf overlong \xe0\x80\xaf \xed\xa0\x80 surrogate \xf4\x90\x80\x80 too high",
    b"\xd0\xbf\xd1\x80\xd0" + b"cut",
    "\u00a0\u3000 spaces \u2003\t".encode(),
    b"0123456789abcdef" * 3 + "ж".encode() + b"0123456789abcdef" * 2,
]


def json_writer():
    # The harness reads integers from the end and strings from the front, so plain text with
    # a tail of choice bytes gives documents of strings, objects and arrays.
    seeds = []
    for i, t in enumerate(TEXTS):
        seeds.append(t + bytes([i % 7, 5, 2, 6, 0]))
    seeds.append(bytes([5, 6, 5, 6, 0, 1, 2, 3, 4] * 4))
    return seeds


def upload_decode():
    bodies = [
        b"null",
        b" null ",
        b"{}",
        b'{"id":1,"diagnostic_id":"D-1","received_at":"2024-05-01T10:00:00Z"}',
        b'{"Id":9223372036854775807,"DIAGNOSTIC_ID":"x",'
        b'"Received_At":"2024-05-01T10:00:00.123456789-05:30"}',
        b'{"id":-3,"extra":[1,{"a":null}],"diagnostic_id":null,"received_at":null}',
        b'{"ID":1,"id":2,"Id":3}',
        b'{"id":"7"}',
        b'{"id":1.5}',
        b'{"id":9223372036854775808}',
        b'{"diagnostic_id":"\\u041f\\ud83d\\ude00"}',
        b'{"received_at":"0000-01-01T00:30:00+01:00"}',
        b'{"id":1} {"id":2}',
        b'{"id":1e400}',
        b'{"iD":[0],"Id":null}',
        b"[]",
        b'"x"',
    ]
    seeds = [b"\x00" + b for b in bodies]
    seeds += [b"\x01" + bytes(range(i, i + 40)) for i in (0, 40, 80)]
    return seeds


def options():
    argvs = [
        ["vek-diagnostics"],
        ["vek-diagnostics", "-json"],
        ["vek-diagnostics", "--pretty", "-quick"],
        ["vek", "-targets", " app.example , api.example ,,", "-no-upload"],
        ["vek", "-targets=a.example", "-upload-timeout=1m30s", "-no-save=true"],
        ["vek", "-report-endpoint", "https://127.0.0.1:8443/r", "-report-key", "-abc"],
        ["vek", "-upload-timeout", "5x"],
        ["vek", "-json=yes"],
        ["vek", "-h"],
        ["vek", "--help"],
        ["vek", "-no-such-flag"],
        ["vek", "---json"],
        ["vek", "-=x"],
        ["vek", "-json", "--", "-pretty"],
        ["vek", "-json", "rest", "-pretty"],
        ["vek", "-targets"],
    ]
    return [b"\x00".join(a.encode() for a in argv) for argv in argvs]


def text_decode():
    cp866 = "Привет Ёё ░▒▓│┤ №¤■".encode("cp866")
    return TEXTS + [cp866, bytes(range(0x80, 0x100))]


def safe_file_name():
    return TEXTS + [b"../../etc/passwd", b"C:\\Windows\\x.txt", b"---", b"a..b", b"CON"]


def timefmt():
    durations = [b"0", b"-0", b"+1h30m", b"1.5\xc2\xb5s", b"1.5\xce\xbcs", b"250ms", b"2us",
                 b"-2s", b".5s", b"1.h", b"9223372036854775807ns", b"2562047h47m16.854775807s",
                 b"1e3s", b"3d", b""]
    times = [b"2024-05-01T10:00:00Z", b"2024-05-01T10:00:00.123456789-05:30",
             b"2024-02-29T23:59:59,5+14:00", b"2023-02-29T00:00:00Z", b"0000-01-01T00:00:00Z",
             b"9999-12-31T23:59:59.999999999Z", b"2024-05-01 10:00:00"]
    seeds = [b"\x00" + d for d in durations] + [b"\x01" + t for t in times]
    for v in (1, 999, 1500, 90 * 10**9, 2**63 - 1, -(2**63) + 1, -2 * 10**9):
        seeds.append(b"\x02" + struct.pack(">q", v))
    seeds.append(b"\x03" + bytes(12))
    seeds.append(b"\x03" + b"\xff" * 12)
    return seeds


def keys():
    sequences = [
        b"qQ1 ",
        "при日😀".encode(),
        b"\r\n\t\x7f\x08\x01\x03\x1a",
        b"\x1b",
        b"\x1b\x1b",
        b"\x1bq\x1b\r\x1b\x7f",
        b"\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA\x1bOH",
        b"\x1b[1;5A\x1b[3;5~\x1b[1;2P\x1b[Z",
        b"\x1b[15~\x1b[24~\x1b[[A\x1b[[E",
        b"\x1bOM\x1bOP",
        b"\x1b[200~paste\x1b[201~",
        b"\x1b[<0;12;5Mq\x1b[?1;2c",
        b"\x1b[1 q\x1b[1\x03",
        b"\x1b[" + b"2" * 70 + b"0*x",
        b"\xff\xc3q\x80\xc0\xaf",
    ]
    return [bytes([step]) + s for step in (0, 2) for s in sequences]


def analyze():
    # Files: the corpus reports in both written forms, and the ways a file is not a report.
    seeds = []
    for path in sorted(REPORTS.glob("*.json")):
        if path.name.endswith(".findings.json"):
            continue
        report = json.loads(path.read_text())
        seeds.append(b"\x00" + json.dumps(report, ensure_ascii=False,
                                           separators=(",", ":")).encode())
    seeds.append(b"\x00" + (REPORTS / "case-dhcp-failed.json").read_bytes())
    for text in [b"", b"[]", b"{}", "Добрый день".encode(),
                 b'{"schema_version":"diagnostics.report.v1","diagnostic_id":"V"}',
                 b'{"schema_version":"diagnostics.report.v2","diagnostic_id":"V"}',
                 b'{"schema_version":"diagnostics.report.v1","diagnostic_id":"V",'
                 b'"network":{"interfaces":[{"flags":"up","addresses":["169.254.1.1/16"],'
                 b'"mtu":1300}]},"endpoint_checks":[{"status":"ok","status_code":407,'
                 b'"duration":3000000001}],"commands":[{"id":"windows-ping-","status":"x"}]}',
                 b'{"schema_version":"diagnostics.report.v1","diagnostic_id":"V","commands":7}']:
        seeds.append(b"\x00" + text)
    # Records: choice bytes for the builder of the second mode.
    seeds += [b"\x01" + bytes((i * 37 + j * 11) % 256 for j in range(200)) for i in range(6)]
    return seeds


def json_scan():
    # Reports as uploaded and as saved, and strings of two-byte letters broken at every kind
    # of place, around the sixteen-byte blocks the check reads.
    seeds = []
    for path in sorted(REPORTS.glob("case-*.json"))[:4]:
        indented = path.read_bytes()
        seeds.append(indented)
        seeds.append(json.dumps(json.loads(indented), ensure_ascii=False,
                                separators=(",", ":")).encode())
    letters = "Ответ от узла: время=12мс ".encode()
    for fault in [b"", b"\xd0", b"\x80", b"\xc0\x80", b"\xe2\x82\xac", b"\\u0041",
                  b"\\uD83D\\uDE00", b"\x1f", b"\\r\\n"]:
        for at in (0, 15, 16, 31):
            inside = letters * 2
            seeds.append(b'{"diagnostic_id":"' + inside[:at] + fault + inside[at:] + b'"}')
    return seeds


def report_codec():
    # Rows as stored: a zstd frame (or the body as received) and, at the end, the choice
    # bytes for the codec, the dictionary and the claimed size.
    import subprocess
    seeds = []
    for path in sorted(REPORTS.glob("wine-*.json"))[:3]:
        body = path.read_bytes()
        frame = subprocess.run(["zstd", "-q", "-1", "-c"], input=body, capture_output=True,
                               check=True).stdout
        size = struct.pack(">I", len(body))[1:]
        seeds.append(frame + size + b"\x00\x00\x01")
        seeds.append(body + size + b"\x00\x00\x00")
        seeds.append(frame[: len(frame) // 2] + size + b"\x00\x00\x01")
    seeds.append(b"\x28\xb5\x2f\xfd" + b"\xff" * 12)
    return seeds


TARGETS = {
    "json_writer_fuzz": json_writer,
    "upload_decode_fuzz": upload_decode,
    "options_fuzz": options,
    "text_decode_fuzz": text_decode,
    "safe_file_name_fuzz": safe_file_name,
    "timefmt_fuzz": timefmt,
    "keys_fuzz": keys,
    "analyze_fuzz": analyze,
    "json_scan_fuzz": json_scan,
    "report_codec_fuzz": report_codec,
}


def main():
    for target, make in TARGETS.items():
        folder = ROOT / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for seed in make():
            # Named by content, as libFuzzer names what it adds.
            (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


if __name__ == "__main__":
    main()
