"""The reports in a vek-ingest SQLite file as the tests read them by hand: each body as it was
received, whatever form it is stored in (as it came, or zstd with the dictionary its row names,
decompressed here by the zstd command)."""
import sqlite3
import subprocess
import tempfile


def _decompress(blob, dictionary):
    with tempfile.NamedTemporaryFile(prefix="vek-dict-") as d:
        args = ["zstd", "-q", "-d", "-c"]
        if dictionary is not None:
            d.write(dictionary)
            d.flush()
            args += ["-D", d.name]
        return subprocess.run(args, input=blob, capture_output=True, check=True,
                              timeout=60).stdout


def read(db):
    """[(id, diagnostic_id, body)] in id order."""
    with sqlite3.connect(db) as conn:
        columns = {row[1] for row in conn.execute("PRAGMA table_info(reports)")}
        if "codec" not in columns:
            return conn.execute("SELECT id, diagnostic_id, body FROM reports ORDER BY id").fetchall()
        dictionaries = dict(conn.execute("SELECT id, content FROM report_dictionaries"))
        rows = conn.execute("SELECT id, diagnostic_id, codec, dictionary, body FROM reports"
                            " ORDER BY id").fetchall()
    out = []
    for rid, code, codec, dictionary, body in rows:
        if codec == 1:
            body = _decompress(body, dictionaries.get(dictionary) if dictionary else None)
        out.append((rid, code, bytes(body)))
    return out

