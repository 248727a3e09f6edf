"""A bounded soak of the event stream across restores of the Messages database. A writer commits messages
at a steady rate while STREAMS clients hold event streams; in the middle, the database is put back three
ways: an older copy rewritten in place with its side files deleted, an older copy put back by rename, and a
larger copy put back by rename, each followed at once by more messages. A few more clients leave before each
restore and come back after it with Last-Event-ID. At the end every client's messages are compared, by
guid, with what was committed while it listened: lost (committed, never received), repeated (received more
than once).
Prints one line per restore and a summary; exits 1 when anything was lost or repeated."""
import asyncio
import json
import os
import shutil
import sqlite3
import ssl
import sys
import time

port, token, database = int(sys.argv[1]), sys.argv[2], sys.argv[3]
streams = int(sys.argv[4]) if len(sys.argv) > 4 else 50
rate = float(sys.argv[5]) if len(sys.argv) > 5 else 50.0
phase = float(sys.argv[6]) if len(sys.argv) > 6 else 4.0
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
chat_id = 4


class Client:
    def __init__(self, name):
        self.name = name
        self.guids = []
        self.last_id = None
        self.resets = 0
        self.task = None
        self.writer = None

    async def run(self, last_id=None):
        reader, self.writer = await asyncio.open_connection("127.0.0.1", port, ssl=context)
        resume = f"Last-Event-ID: {last_id}\r\n" if last_id is not None else ""
        self.writer.write(f"GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                          f"{resume}\r\n".encode())
        await self.writer.drain()
        await reader.readuntil(b"\r\n\r\n")
        buffer = b""
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                return
            buffer += chunk
            # The stream may be chunked: frames are found by their blank line whatever framing surrounds them.
            while b"\n\n" in buffer:
                frame, buffer = buffer.split(b"\n\n", 1)
                self.take(frame.decode(errors="replace"))

    def take(self, frame):
        event, data, ident = None, None, None
        for line in frame.split("\n"):
            line = line.strip("\r")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: "):
                data = line[6:]
            elif line.startswith("id: "):
                ident = int(line[4:])
        if event == "hello" and data and json.loads(data).get("reset"):
            self.resets += 1
        if event == "message" and data:
            guid = json.loads(data).get("guid")
            if guid and guid.startswith("soak-"):
                self.guids.append(guid)
            if ident is not None:
                self.last_id = ident

    def start(self, last_id=None):
        self.task = asyncio.ensure_future(self.run(last_id))

    def stop(self):
        if self.writer:
            self.writer.transport.abort()


class Writer:
    def __init__(self):
        self.committed = []  # (time, guid)
        self.count = 0
        self.db = None
        self.open()

    def open(self):
        self.db = sqlite3.connect(database, isolation_level=None, timeout=10)
        self.db.execute("PRAGMA journal_mode=WAL")

    def close(self):
        self.db.close()
        self.db = None

    def commit(self, n=1):
        self.db.execute("BEGIN")
        for _ in range(n):
            self.count += 1
            guid = f"soak-{self.count:06d}"
            date = int((time.time() - 978307200) * 1e9)
            cursor = self.db.execute(
                "INSERT INTO message (guid, text, handle_id, service, date, is_from_me, is_read) "
                "VALUES (?, ?, 1, 'iMessage', ?, 0, 0)", (guid, "soak " + guid, date))
            self.db.execute("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)",
                            (chat_id, cursor.lastrowid, date))
            self.committed.append((time.monotonic(), guid))
        self.db.execute("COMMIT")

    def snapshot(self, path):
        # A consistent copy, log included, as a backup would hold it.
        target = sqlite3.connect(path)
        self.db.backup(target)
        target.close()


def present_guids():
    db = sqlite3.connect(f"file:{database}?mode=ro", uri=True)
    guids = {row[0] for row in db.execute("SELECT guid FROM message WHERE guid LIKE 'soak-%'")}
    db.close()
    return guids


async def write_for(writer, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        writer.commit()
        await asyncio.sleep(1.0 / rate)


def remove_side_files():
    for suffix in ("-wal", "-shm"):
        try:
            os.remove(database + suffix)
        except FileNotFoundError:
            pass


def restore_in_place(copy):
    with open(copy, "rb") as source, open(database, "r+b") as target:
        target.truncate(0)
        target.write(source.read())
    remove_side_files()


def restore_by_rename(copy):
    staged = database + ".staged"
    shutil.copyfile(copy, staged)
    remove_side_files()
    os.rename(staged, database)


async def main():
    work = os.path.dirname(database)
    writer = Writer()
    clients = [Client(f"s{i}") for i in range(streams)]
    for c in clients:
        c.start()
    await asyncio.sleep(1.5)
    start = time.monotonic()
    await write_for(writer, phase)
    older = os.path.join(work, "older.db")
    writer.snapshot(older)
    await write_for(writer, phase)
    larger = os.path.join(work, "larger.db")

    resumers = []
    kinds = [("in place, side files deleted", restore_in_place, older),
             ("older copy by rename", restore_by_rename, older),
             ("larger copy by rename", restore_by_rename, None)]
    for name, restore, copy in kinds:
        if copy is None:
            copy = larger
        else:
            # The larger copy is taken before the older one goes back: it holds everything written so far.
            writer.snapshot(larger)
        # A client that listens for a while, leaves, and resumes from its last id after the restore.
        away = Client(f"r-{name}")
        away.start()
        await asyncio.sleep(0.5)
        await write_for(writer, phase / 2)
        await asyncio.sleep(2)
        away.stop()
        await asyncio.sleep(0.2)
        heard_before = set(away.guids)
        writer.close()
        restore(copy)
        writer.open()
        first = len(writer.committed)
        writer.commit(20)
        await asyncio.sleep(0.5)
        away.start(away.last_id)
        await write_for(writer, phase)
        resumers.append((name, away, first, heard_before))
        print(f"restore: {name}: file holds {len(present_guids())} soak messages", flush=True)

    await asyncio.sleep(3)
    for c in clients + [r[1] for r in resumers]:
        c.stop()
    committed = [g for _, g in writer.committed]
    lost = repeated = 0
    frames = 0
    for c in clients:
        got = set(c.guids)
        frames += len(c.guids)
        lost += sum(1 for g in committed if g not in got)
        repeated += len(c.guids) - len(got)
    resumed_lost = resumed_repeated = resets = 0
    for name, c, first, heard_before in resumers:
        got = c.guids
        since = committed[first:]
        resets += c.resets
        resumed_lost += sum(1 for g in since if g not in set(got))
        resumed_repeated += len(got) - len(set(got))
    print(f"streams {streams}, messages {len(committed)}, frames {frames}, lost {lost}, repeated {repeated}; "
          f"resumed after each restore: lost {resumed_lost}, repeated {resumed_repeated}, "
          f"reset told {resets} of {len(resumers)}; {time.monotonic() - start:.0f} s", flush=True)
    sys.exit(1 if lost or repeated or resumed_lost or resumed_repeated else 0)


asyncio.run(main())
