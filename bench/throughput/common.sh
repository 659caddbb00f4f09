# Shared by the measuring scripts: runs adlog-throughput and adds to its JSON line what else ran
# meanwhile, since other programs' real-time threads and a loaded machine decide much of it.
# other_rt: most real-time threads of other processes seen at once (sampled once a second),
# other runs' adlog-* and boardsim-* threads included; load: the one-minute load average when
# the run ended.
# SAMPLE_PID_WITH, when set, is run with the tool's PID beside it and waited for.

# The real-time threads of processes other than PID, kernel threads (kthreadd, 2, and its
# children) left out, counted in lines of `ps -eLo pid=,ppid=,rtprio=` on standard input.
other_rt_threads() {
    awk -v own="$1" '$3 != "-" && $1 != own && $1 != 2 && $2 != 2' | wc -l
}

run_tool() {
    local tool=$1
    shift
    local samples
    samples=$(mktemp)
    "$tool" "$@" 2>/dev/null >"$samples.out" &
    local pid=$!
    # A caller's sampler of the tool's process (SAMPLE_PID_WITH: a command given the PID).
    local sampler=""
    if [[ -n ${SAMPLE_PID_WITH:-} ]]; then
        $SAMPLE_PID_WITH "$pid" &
        sampler=$!
    fi
    while kill -0 "$pid" 2>/dev/null; do
        ps -eLo pid=,ppid=,rtprio= | other_rt_threads "$pid" >>"$samples"
        sleep 1
    done
    wait "$pid" || true
    [[ -z $sampler ]] || wait "$sampler"
    local line other load
    line=$(cat "$samples.out")
    other=$(sort -n "$samples" | tail -1)
    load=$(cut -d' ' -f1 /proc/loadavg)
    rm -f "$samples" "$samples.out"
    [[ -n $line ]] && echo "${line%\}},\"other_rt\":${other:-0},\"load\":$load}"
}
