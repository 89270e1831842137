"""Guest instructions executed, counted from qemu user-mode logs.

qemu run with `-d nochain,exec,in_asm,tid -D DIR/qemu-%d.log` writes, per
thread, each translated block's guest instructions when it is translated
("IN:" then one line per instruction) and a "Trace" line each time a block
runs; with chaining off, every run of a block is logged. A block's identity
is its host code address, the first field of its Trace line. The block a
thread translated is the next one that thread runs, so the instruction count
of a block is read off the IN: listing before its first Trace line.

Prints the total as JSON: {"instructions": N, "blocks": B, "runs": R}.
"""

import glob
import json
import re
import sys
from collections import Counter

TRACE = re.compile(rb"^Trace \d+: (0x[0-9a-f]+ \[[0-9a-f/]+\])")
INSTRUCTION = re.compile(rb"^0x[0-9a-f]+: ")


def count(directory):
    sizes = {}       # host code address -> guest instructions in the block
    runs = Counter()  # host code address -> times run
    conflicts = 0
    for path in sorted(glob.glob(f"{directory}/qemu-*.log")):
        pending = None  # instructions of the block just translated
        with open(path, "rb") as log:
            for line in log:
                if line.startswith(b"IN:"):
                    pending = 0
                elif pending is not None and INSTRUCTION.match(line):
                    pending += 1
                else:
                    match = TRACE.match(line)
                    if not match:
                        continue
                    block = match.group(1)
                    if pending is not None:
                        # The same block translated again must be the same.
                        if sizes.get(block, pending) != pending:
                            conflicts += 1
                        sizes[block] = pending
                        pending = None
                    runs[block] += 1
    unknown = sum(n for block, n in runs.items() if block not in sizes)
    if unknown or conflicts:
        sys.exit(f"qemu_instructions: {unknown} runs of blocks never listed, "
                 f"{conflicts} translated again to another length; the count would be wrong")
    total = sum(sizes[block] * n for block, n in runs.items())
    print(json.dumps({"instructions": total, "blocks": len(sizes), "runs": sum(runs.values())}))


if __name__ == "__main__":
    count(sys.argv[1])
