#!/usr/bin/python3
"""Where the writer sleeps in the kernel: samples a process's adlog-writer thread about every
millisecond and, whenever it is in an uninterruptible sleep (state D), counts its kernel stack
(/proc/PID/task/TID/stack, root only). Prints the number of samples and the most common stacks
when the process ends.

usage: writer_stacks.py PID
(as a sampler of common.sh: SAMPLE_PID_WITH="/usr/bin/python3 bench/throughput/writer_stacks.py")
"""
import os, sys, time, collections
pid = int(sys.argv[1]); c = collections.Counter(); n = 0
def tid_of(name):
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            if open(f"/proc/{pid}/task/{t}/comm").read().strip() == name: return t
        except OSError: pass
while True:
    t = tid_of("adlog-writer")
    if t: break
    time.sleep(0.01)
try:
    while True:
        st = open(f"/proc/{pid}/task/{t}/stat").read()
        state = st[st.rindex(")") + 2]
        if state == "D":
            stack = [l.split()[1].split("+")[0] for l in open(f"/proc/{pid}/task/{t}/stack")]
            c[" < ".join(stack[:6])] += 1
        n += 1
        time.sleep(0.001)
except (OSError, ValueError):
    pass
print(n, "samples")
for k, v in c.most_common(8): print(v, k)
