#!/usr/bin/python3
"""Writes and edits kea-dhcp4 configurations for the end-to-end scripts and the
benchmark (tests/e2e/lib.sh wraps it: qev_config, qev_config_from_file,
qev_config_set, qev_config_append).

  kea_config.py new FILE --iface IF --subnet CIDR --pool RANGE --hook SO
                --params JSON [--overrides JSON]
  kea_config.py from-file FILE SOURCE --iface IF --hook SO [--params JSON]
  kea_config.py set|append FILE PATH VALUE [--compact]
  kea_config.py adapt FILE --kea-version X.Y.Z [--hooks-dir DIR]

Every file the server writes (leases4.csv, kea.log, debug.log) goes into
FILE's folder. PATH names a place in the configuration by keys and list
indexes joined by "/" (Dhcp4/subnet4/0/reservations); "set" replaces the
value there, "append" adds VALUE to the list there. A VALUE of "-" is read
from stdin: generated lists can be too long for an argument.

"adapt" fits a configuration written for Kea 2.2 to the Kea that runs it,
leaving it as it is on 2.2: from Kea 2.4, which turns multi-threading on by
default, multi-threading off unless the configuration says otherwise or
loads libdhcp_qevlease_mt.so (the plain library declares no multi-threading
compatibility, the variant does); from Kea 3.0, as its PostgreSQL backend
is a hook library,
libdhcp_pgsql.so first in the list when a database is of that type; with --hooks-dir (Kea 2.6.3, 3.0, which
load hook libraries only from their hooks folder), every hook library linked
into DIR under its own name and named there.
"""
import argparse
import glob
import json
import os
import sys

LIBRARY = "/libdhcp_qevlease.so"
# The same library declared compatible with multi-threading.
LIBRARY_MT = "/libdhcp_qevlease_mt.so"
# Kea's own hook libraries: Debian's multiarch folder.
KEA_HOOKS = (glob.glob("/usr/lib/*/kea/hooks") or ["/usr/lib/kea/hooks"])[0]


def merge(dst, src):
    """Objects key by key, anything else replaced."""
    for key, value in src.items():
        if isinstance(value, dict) and isinstance(dst.get(key), dict):
            merge(dst[key], value)
        else:
            dst[key] = value


def new(args, folder):
    params = json.loads(args.params)
    dhcp4 = {
        "interfaces-config": {"interfaces": [args.iface], "dhcp-socket-type": "raw"},
        "lease-database": {"type": "memfile", "persist": True,
                           "name": folder + "/leases4.csv", "lfc-interval": 0},
        "valid-lifetime": 3600, "renew-timer": 900, "rebind-timer": 1800,
        "subnet4": [{"id": 1, "subnet": args.subnet, "pools": [{"pool": args.pool}]}],
        "loggers": [{"name": "kea-dhcp4", "severity": "INFO",
                     "output_options": [{"output": folder + "/kea.log"}]}],
    }
    # The literal null leaves the library out.
    if params is not None:
        if params.get("debug") is True and "debug-logfile" not in params:
            params["debug-logfile"] = folder + "/debug.log"
        dhcp4["hooks-libraries"] = [{"library": args.hook, "parameters": params}]
    merge(dhcp4, json.loads(args.overrides))
    return {"Dhcp4": dhcp4}


def from_file(args, folder):
    """An operator's file, pointed at the harness; the rest kept as written."""
    with open(args.source) as f:
        cfg = json.load(f)
    dhcp4 = cfg["Dhcp4"]
    dhcp4["interfaces-config"]["interfaces"] = [args.iface]
    dhcp4["lease-database"]["name"] = folder + "/leases4.csv"
    dhcp4["lease-database"]["lfc-interval"] = 0
    if "control-socket" in dhcp4:
        dhcp4["control-socket"]["socket-name"] = folder + "/kea4-ctrl-socket"
    for logger in dhcp4.get("loggers", []):
        logger["output_options"] = [{"output": folder + "/kea.log"}]
    libs = [lib for lib in dhcp4.get("hooks-libraries", [])
            if lib["library"].endswith((LIBRARY, LIBRARY_MT))]
    if not libs:
        sys.exit("no " + LIBRARY[1:] + " in hooks-libraries of " + args.source)
    for lib in libs:
        # The file's choice of library, from the folder of the one tested.
        lib["library"] = (args.hook if lib["library"].endswith(LIBRARY) else
                          os.path.join(os.path.dirname(args.hook), LIBRARY_MT[1:]))
        params = lib.setdefault("parameters", {})
        params["debug-logfile"] = folder + "/debug.log"
        params.update(json.loads(args.params))
    return cfg


def release(text):
    return tuple(int(part) for part in text.split("-")[0].split(".")[:3])


def adapt(args):
    with open(args.file) as f:
        cfg = json.load(f)
    dhcp4 = cfg["Dhcp4"]
    kea = release(args.kea_version)
    libs = dhcp4.get("hooks-libraries", [])
    if kea >= (2, 4) and not any(lib["library"].endswith(LIBRARY_MT) for lib in libs):
        dhcp4.setdefault("multi-threading", {"enable-multi-threading": False})
    if kea >= (3, 0):
        # Kea 3.0's lease cache (cache-threshold 0.25 by default; 2.x: off)
        # stays as Kea sets it: a renewal is never moved in place, so a
        # reused lease is the one the store holds.
        databases = [dhcp4.get("lease-database", {})] + dhcp4.get("hosts-databases", [])
        names = [os.path.basename(lib["library"]) for lib in libs]
        if (any(db.get("type") == "postgresql" for db in databases)
                and "libdhcp_pgsql.so" not in names):
            libs.insert(0, {"library": KEA_HOOKS + "/libdhcp_pgsql.so"})
    if args.hooks_dir:
        for lib in libs:
            source = lib["library"]
            if not os.path.isabs(source):
                continue  # already a name in Kea's hooks folder
            link = os.path.join(args.hooks_dir, os.path.basename(source))
            if os.path.dirname(source) != args.hooks_dir:
                if os.path.islink(link):
                    os.unlink(link)
                os.symlink(source, link)
            lib["library"] = link
    if libs:
        dhcp4["hooks-libraries"] = libs
    return cfg


def edit(args):
    with open(args.file) as f:
        cfg = json.load(f)
    value = json.loads(sys.stdin.read() if args.value == "-" else args.value)
    *parents, last = [int(k) if k.isdigit() else k for k in args.path.split("/")]
    place = cfg
    for key in parents:
        place = place[key]
    if args.command == "set":
        place[last] = value
    else:
        place[last].append(value)
    return cfg


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("new")
    p.add_argument("--subnet", required=True)
    p.add_argument("--pool", required=True)
    p.add_argument("--overrides", default="{}")
    p.add_argument("file")
    p = sub.add_parser("from-file")
    p.add_argument("file")
    p.add_argument("source")
    for p in sub.choices.values():
        p.add_argument("--iface", required=True)
        p.add_argument("--hook", required=True)
        p.add_argument("--params", default="{}")
    p = sub.add_parser("adapt")
    p.add_argument("file")
    p.add_argument("--kea-version", required=True)
    p.add_argument("--hooks-dir", default="")
    for command in ("set", "append"):
        p = sub.add_parser(command)
        p.add_argument("file")
        p.add_argument("path")
        p.add_argument("value")
        p.add_argument("--compact", action="store_true", help="no indentation (large files)")
    args = parser.parse_args()

    folder = os.path.dirname(os.path.abspath(args.file))
    if args.command == "new":
        cfg = new(args, folder)
    elif args.command == "from-file":
        cfg = from_file(args, folder)
    elif args.command == "adapt":
        cfg = adapt(args)
    else:
        cfg = edit(args)
    with open(args.file, "w") as f:
        json.dump(cfg, f, indent=None if getattr(args, "compact", False) else 2)


if __name__ == "__main__":
    main()
