"""What the tests and benchmarks read about running processes from /proc:
the processes a program started, whether they still run, which hold a given
environment variable, their CPU time and their memory.

Memory is read three ways, each for what it tells:
  RSS      resident pages, shared or not: what the process holds in memory.
  private  Private_Clean + Private_Dirty of smaps_rollup: pages that no other
           process maps. It grows only with what the process itself keeps,
           whatever else runs on the machine.
  PSS      resident pages with each shared page divided among the processes
           that map it. It moves when another program that maps the same
           libraries (any WebKitGTK program of anyone's on the machine) starts
           or ends, so a change of PSS alone says nothing about a leak.
"""

import os


def children_by_parent():
    """{parent pid: [child pids]} of every process running now."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The command name may hold blanks and parentheses: the fields follow its last ")".
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue  # ended while being read
        parents.setdefault(parent, []).append(int(entry))
    return parents


def descendants(pid):
    """Every process that `pid` started, and those they started, in turn."""
    parents = children_by_parent()
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    """Whether `pid` is still running (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def with_environment(name, value):
    """The processes whose environment holds `name`=`value`."""
    mark = name.encode() + b"=" + value.encode() + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if mark in f.read():
                        found.append(int(entry))
            except OSError:
                pass  # ended while being read
    return found


def program(pid):
    """The file name of the program that `pid` runs ("" once it has ended)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0]).decode(errors="replace")
    except OSError:
        return ""


def web_processes(pid):
    """The WebKit web content processes that `pid` started."""
    return [child for child in descendants(pid) if program(child) == "WebKitWebProcess"]


def cpu_ticks(pid):
    """User and system time of `pid`, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def kib_fields(pid, table, *names):
    """The "Name: N kB" lines `names` of /proc/PID/TABLE, read at once: {name: KiB}."""
    found = dict.fromkeys(names, 0)
    with open(f"/proc/{pid}/{table}") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in found:
                found[name] = int(rest.split()[0])
    return found


def rss_kib(pid):
    return kib_fields(pid, "status", "VmRSS")["VmRSS"]


def memory_kib(pid):
    """{"rss", "private", "pss"} of `pid` in KiB (see the top of this module)."""
    rollup = kib_fields(pid, "smaps_rollup", "Pss", "Private_Clean", "Private_Dirty")
    return {
        "rss": rss_kib(pid),
        "private": rollup["Private_Clean"] + rollup["Private_Dirty"],
        "pss": rollup["Pss"],
    }


def total_memory_kib(pids):
    """memory_kib() summed over `pids`."""
    total = {"rss": 0, "private": 0, "pss": 0}
    for pid in pids:
        for key, value in memory_kib(pid).items():
            total[key] += value
    return total
