"""Packed date-times held against Python's datetime over the whole range of
the format (1970-2033), in UTC and in a zone with daylight saving.

Runs build/.../common/datetime_tool with one request per line and compares
each answer with the value datetime computes independently."""
import datetime
import os
import random
import subprocess
import sys
import time

TOOL = sys.argv[1]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
INVALID = 0xFFFFFFFF
LO = datetime.datetime(1970, 1, 1)
HI = datetime.datetime(2033, 12, 31, 23, 59, 59)


def pack(d):
    if d < LO or d > HI:
        return INVALID
    return ((d.year - 1970) << 26 | (d.month - 1) << 22 | d.day << 17 | d.hour << 12
            | d.minute << 6 | d.second)


def unpack(v):
    return datetime.datetime(1970 + (v >> 26), ((v >> 22) & 15) + 1, (v >> 17) & 31,
                             (v >> 12) & 31, (v >> 6) & 63, v & 63)


def sample_moments(rng, n):
    span = int((HI - LO).total_seconds())
    out = [LO, HI, datetime.datetime(2020, 2, 29, 12), datetime.datetime(2000, 2, 29),
           datetime.datetime(2033, 12, 31), datetime.datetime(1970, 1, 1, 23, 59, 59)]
    # Around daylight-saving changes of the US rules in force before and after 2007.
    for y in (1975, 1990, 2006, 2007, 2021, 2033):
        for m, d in ((3, 8), (3, 14), (4, 2), (10, 29), (11, 1), (11, 7)):
            for h in (0, 1, 2, 3, 23):
                out.append(datetime.datetime(y, m, d, h, 30))
    out += [LO + datetime.timedelta(seconds=rng.randrange(span + 1)) for _ in range(n)]
    return out


def run(zone, requests):
    env = dict(os.environ, TZ=zone)
    res = subprocess.run([TOOL], input="\n".join(r for r, _ in requests) + "\n",
                         capture_output=True, text=True, env=env, check=True)
    answers = res.stdout.split("\n")
    failures = 0
    for (request, expected), got in zip(requests, answers):
        if str(expected) != got:
            failures += 1
            if failures <= 20:
                print(f"[{zone}] {request}: expected {expected!r}, got {got!r}")
    if len(answers) - 1 != len(requests):
        print(f"[{zone}] answer count {len(answers) - 1} != {len(requests)}")
        failures += 1
    return failures


def build_requests(rng, zone):
    reqs = []
    moments = sample_moments(rng, 3000)

    # make: every field at and beyond its bounds, and random dates.
    for y in (1969, 1970, 2000, 2020, 2021, 2033, 2034):
        for m in range(0, 13):
            for d in (0, 1, 28, 29, 30, 31, 32):
                for h, mi, s in ((0, 0, 0), (23, 59, 59), (24, 0, 0), (0, 60, 0), (0, 0, 60)):
                    try:
                        exp = pack(datetime.datetime(y, m + 1, d, h, mi, s))
                    except ValueError:
                        exp = INVALID
                    reqs.append((f"make {y} {m} {d} {h} {mi} {s}", exp))

    for t in moments:
        v = pack(t)
        # text and day of week
        reqs.append((f"text {v}", f"{t.day:02d}-{MONTHS[t.month - 1]}-{t.year:04d} "
                                  f"{t.hour:02d}:{t.minute:02d}:{t.second:02d}"))
        reqs.append((f"dow {v}", (t.weekday() + 1) % 7))
        # add a duration, each part possibly negative or large
        for _ in range(3):
            d = rng.choice([0, 1, -1, rng.randrange(-30000, 30000)])
            h = rng.choice([0, 23, -25, rng.randrange(-10**6, 10**6)])
            mi = rng.choice([0, 59, -61, rng.randrange(-10**7, 10**7)])
            s = rng.choice([0, 1, -1, rng.randrange(-10**9, 10**9)])
            try:
                exp = pack(t + datetime.timedelta(days=d, hours=h, minutes=mi, seconds=s))
            except OverflowError:
                exp = INVALID
            reqs.append((f"add {v} {d} {h} {mi} {s}", exp))
        # years and months from a day of 1 to 28
        if t.day <= 28:
            years, months = rng.randrange(-70, 70), rng.randrange(-800, 800)
            total = t.year * 12 + (t.month - 1) + years * 12 + months
            y, m = divmod(total, 12)
            exp = pack(t.replace(year=y, month=m + 1)) if 1970 <= y <= 2033 else INVALID
            reqs.append((f"addym {v} {years} {months}", exp))
        # difference with another moment: naive wall-clock seconds
        u = rng.choice(moments)
        reqs.append((f"diff {v} {pack(u)}", int((t - u).total_seconds())))
        # parse the date text back
        reqs.append((f"parse {t.day:02d}-{MONTHS[t.month - 1]}-{t.year:04d}",
                     pack(t.replace(hour=0, minute=0, second=0))))

    # the zone text against the zone of this moment as Python sees it
    os.environ["TZ"] = zone
    time.tzset()
    reqs.append(("zone", time.strftime("%z", time.localtime())))
    return reqs


def main():
    rng = random.Random(20240611)
    failures = 0
    for zone in ("UTC", "America/New_York", "EST5EDT,M3.2.0,M11.1.0", "Europe/Berlin"):
        reqs = build_requests(rng, zone)
        failures += run(zone, reqs)
    print("failures:", failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
