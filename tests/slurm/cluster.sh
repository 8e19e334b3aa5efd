# A Slurm cluster on this machine alone, for tests and benchmarks: munged, slurmctld and
# slurmd as the caller's own processes, everything (configuration, key, sockets, pid files, state,
# spool, logs) under one directory, only loopback addresses. Source it, then:
#   cluster_start DIR   writes DIR/slurm.conf, starts the daemons, exports SLURM_CONF and waits
#                       (at most 120 s) until the nodes take jobs; returns non-zero on failure
#                       after printing the daemons' logs. CLUSTER_NODES (default 1) nodes, each
#                       a slurmd of its own on this machine (slurmd -N, a port each), named
#                       after the host, then HOST-2, ...; each of CLUSTER_NODE_CPUS CPUs (default
#                       all) and the memory shared out between them
#   cluster_stop        stops what cluster_start started (safe to call twice, or before start)
#   cluster_wait_gone SECONDS JOBID...  waits until no job of the list is pending or running
# The daemons are Debian's (slurm-wlm, munge): scripts/install-deps slurm-wlm munge installs them.
# No accounting: a job's end state is read with scontrol while the controller holds it (MinJobAge).

cluster_pids=()
cluster_dir=

cluster_log() { echo "cluster: $*" >&2; }

# Prints a free TCP port on 127.0.0.1 (the kernel's choice; it is free when returned).
cluster_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

cluster_dump_logs() {
  local f
  for f in "$cluster_dir"/log/*.log; do
    [ -f "$f" ] || continue
    echo "----- $f (last 40 lines)" >&2
    tail -n 40 "$f" >&2
  done
}

cluster_start() {
  cluster_dir=$1
  local d=$cluster_dir node cpus mem ctl_port i n=${CLUSTER_NODES:-1}
  local names=() ports=() port
  mkdir -p "$d"/{munge,state,spool,log,run}
  chmod 0700 "$d/munge"
  node=$(hostname -s)
  cpus=${CLUSTER_NODE_CPUS:-$(nproc)}
  # What slurmd itself finds, less a little, so that a node is never refused for too little.
  mem=$(awk -v n="$n" '/^MemTotal:/ { printf "%d", $2 / 1024 * 0.9 / n }' /proc/meminfo)
  ctl_port=$(cluster_free_port)
  for ((i = 1; i <= n; i++)); do
    names+=("$node$([ $i -eq 1 ] || echo "-$i")")
    port=$(cluster_free_port)
    while [[ " $ctl_port ${ports[*]} " == *" $port "* ]]; do port=$(cluster_free_port); done
    ports+=("$port")
  done

  # The key: 1024 random bits, readable by its owner only.
  mungekey --create --keyfile="$d/munge/munge.key" --bits=1024 --force
  chmod 0400 "$d/munge/munge.key"
  munged --force --foreground --socket="$d/munge/munge.socket" --key-file="$d/munge/munge.key" \
    --pid-file="$d/munge/munged.pid" --seed-file="$d/munge/munged.seed" \
    --log-file="$d/log/munged.log" </dev/null >>"$d/log/munged.out" 2>&1 &
  cluster_pids+=($!)

  cat >"$d/slurm.conf" <<EOF
ClusterName=ovktest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctl_port
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$d/munge/munge.socket
StateSaveLocation=$d/state
SlurmdSpoolDir=$d/spool/%n
SlurmctldPidFile=$d/run/slurmctld.pid
SlurmdPidFile=$d/run/slurmd-%n.pid
SlurmctldLogFile=$d/log/slurmctld.log
SlurmdLogFile=$d/log/slurmd-%n.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SchedulerType=sched/backfill
ReturnToService=2
MinJobAge=3600
MaxArraySize=100001
SlurmdTimeout=300
InactiveLimit=0
KillWait=10
EOF
  for ((i = 0; i < n; i++)); do
    echo "NodeName=${names[i]} NodeAddr=127.0.0.1 NodeHostname=$node Port=${ports[i]}" \
      "CPUs=$cpus RealMemory=$mem State=UNKNOWN"
  done >>"$d/slurm.conf"
  echo "PartitionName=main Nodes=$(IFS=,; echo "${names[*]}") Default=YES MaxTime=INFINITE" \
    "State=UP OverSubscribe=NO" >>"$d/slurm.conf"
  export SLURM_CONF=$d/slurm.conf

  for ((i = 0; i < 100; i++)); do
    [ -S "$d/munge/munge.socket" ] && break
    sleep 0.1
  done
  if [ ! -S "$d/munge/munge.socket" ]; then
    cluster_log "munged did not open its socket within 10 s"
    cluster_dump_logs
    return 1
  fi
  slurmctld -D -i </dev/null >>"$d/log/slurmctld.out" 2>&1 &
  cluster_pids+=($!)
  for ((i = 0; i < n; i++)); do
    mkdir -p "$d/spool/${names[i]}"
    slurmd -D -N "${names[i]}" </dev/null >>"$d/log/slurmd-${names[i]}.out" 2>&1 &
    cluster_pids+=($!)
  done

  # A node is up when sinfo says it is idle (or mixed, allocated: a job of ours).
  local up=0 states=
  for ((i = 0; i < 1200; i++)); do
    states=$(sinfo -h -N -o '%N %T' 2>/dev/null || true)
    up=$(grep -cE ' (idle|mixed|allocated)$' <<<"$states" || true)
    [ "$up" -ge "$n" ] && break
    sleep 0.1
  done
  if [ "$up" -lt "$n" ]; then
    cluster_log "$up of $n nodes came up within 120 s: $(tr '\n' ' ' <<<"$states")"
    cluster_dump_logs
    return 1
  fi
  cluster_log "nodes ${names[*]} up ($cpus CPUs, $mem MB each) in $d"
}

cluster_stop() {
  local p i alive
  [ ${#cluster_pids[@]} -eq 0 ] && return 0
  # Jobs first, so that their processes end before slurmd goes.
  scancel --quiet --full --user="$(id -un)" 2>/dev/null || true
  for ((i = ${#cluster_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${cluster_pids[i]}" 2>/dev/null || true
  done
  for ((i = 0; i < 300; i++)); do
    alive=0
    for p in "${cluster_pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for p in "${cluster_pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait "${cluster_pids[@]}" 2>/dev/null || true
  cluster_pids=()
}

# cluster_wait_gone SECONDS JOBID...: true when no listed job is pending or running any more.
cluster_wait_gone() {
  local seconds=$1 i left
  shift
  local ids
  ids=$(IFS=,; echo "$*")
  for ((i = 0; i < seconds * 5; i++)); do
    left=$(squeue -h -j "$ids" -t PENDING,RUNNING,CONFIGURING,COMPLETING,SUSPENDED -o %i 2>/dev/null ||
      echo unknown)
    [ -z "$left" ] && return 0
    sleep 0.2
  done
  cluster_log "jobs still there after $seconds s: $left"
  squeue -j "$ids" >&2 || true
  return 1
}
