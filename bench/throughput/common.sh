# Shared by the measuring scripts: runs adlog-throughput and adds to its JSON line what else ran
# meanwhile, since other programs' real-time threads and a loaded machine decide much of it.
# other_rt: most real-time threads of other processes seen at once (sampled once a second);
# load: the one-minute load average when the run ended.
# SAMPLE_PID_WITH, when set, is run with the tool's PID beside it and waited for.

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
        ps -eLo rtprio=,comm=,args= |
            awk '$1 != "-" && $2 !~ /^(adlog-|boardsim-)/ && $3 !~ /^\[/' | wc -l >>"$samples"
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
