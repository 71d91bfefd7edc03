#!/usr/bin/env bash
# Checks the floors of the tree against what CMake links: a target links only libraries of its own
# folder or of a lower floor, never one beside it on its floor or above it. What two programs
# share belongs a floor down. Usage: scripts/check-layers.sh [SOURCE_DIR]
# It configures the tree afresh in a temporary folder and reads CMake's file API (the link line
# of every target, libraries a target links through another included), so it judges the CMake
# graph as it stands, whatever build folder is or is not there.
set -euo pipefail
top=$(cd "${1:-$(dirname "$0")/..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/.cmake/api/v1/query"
touch "$work/.cmake/api/v1/query/codemodel-v2"
if ! cmake -S "$top" -B "$work" -G Ninja >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    exit 2
fi
python3 - "$work" <<'EOF'
import glob, json, os, sys

# Lowest first; a folder not named here is a fault of this list, reported as such.
FLOORS = [
    ["platform"],
    # The names two programs share: they need only the platform, and every floor above reads them.
    ["installation"],
    ["automation", "engine", "data"],
    ["scanner", "guard", "host", "loader", "setup", "tools"],
    ["commander", "sysinfo", "procmgr", "envmon", "regviewer"],
    # The suite's own checks from outside: they may link anything below.
    ["ui", "bench", "fuzz"],
]
floor_of = {folder: n for n, folders in enumerate(FLOORS) for folder in folders}

work = sys.argv[1]
reply = os.path.join(work, ".cmake/api/v1/reply")
index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
model_file = index["reply"]["codemodel-v2"]["jsonFile"]
model = json.load(open(os.path.join(reply, model_file)))

targets = {}  # artifact path -> (target, folder)
by_id = {}
details = []
for t in model["configurations"][0]["targets"]:
    d = json.load(open(os.path.join(reply, t["jsonFile"])))
    folder = d["paths"]["source"].split("/")[0]
    details.append((d, folder))
    by_id[d["id"]] = (d["name"], folder)
    for a in d.get("artifacts", []):
        targets[os.path.normpath(a["path"])] = (d["name"], folder)


def linked(d):
    """The libraries of our own that the target links: from its link line, or, for a library
    that has none (a static one), from the targets it depends on."""
    if "link" in d:
        for fragment in d["link"].get("commandFragments", []):
            if fragment.get("role") != "libraries":
                continue
            path = os.path.normpath(fragment["fragment"].strip('"'))
            if os.path.isabs(path):
                path = os.path.relpath(path, work)
            if path in targets:
                yield targets[path]
    elif d["type"] in ("STATIC_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"):
        for dep in d.get("dependencies", []):
            if dep["id"] in by_id:
                yield by_id[dep["id"]]

faults = []
for d, folder in details:
    if folder not in floor_of:
        faults.append(f"{d['name']}: folder {folder}/ has no floor in scripts/check-layers.sh")
        continue
    for name, other in linked(d):
        if other == folder or other not in floor_of:
            continue
        if floor_of[other] >= floor_of[folder]:
            where = "above" if floor_of[other] > floor_of[folder] else "beside"
            faults.append(f"{d['name']} ({folder}/) links {name} ({other}/), {where} its floor")

for f in sorted(set(faults)):
    print(f)
if faults:
    sys.exit(1)
print(f"{len(details)} targets: every link points down")
EOF
