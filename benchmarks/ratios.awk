# Reads connector_benchmarks' JSON output (and count.sh's counts) and writes the
# ratio table with the goals, and the data of the scaling plot. POSIX awk only.
#
# usage: awk -f ratios.awk -v out=DIR -v machine="TEXT" [-v counts=FILE] BENCHMARKS.json [DIR/alone-*.json ...]
#
# The rows of a file named alone-<name>.json (a benchmark run in a process of
# its own, see run.sh) are named Alone/<row>; of alone-heapkept-<name>.json (the
# same, with the C library's heap trimming held off) HeapKept/<row>.
#
# Writes DIR/ratios.md (also printed), DIR/waiting.dat, DIR/waiting-floor.dat, DIR/waiting-alone.dat,
# DIR/threads.dat and DIR/scaling.gp (the gnuplot script that draws DIR/scaling.png).
#
# Google Benchmark writes one field per line, and each entry of "benchmarks" is a
# flat object: fields are gathered until the entry's closing brace. Only the
# median of the repetitions is kept (and the cv, the spread across them).

function unquote(s) {
  sub(/,[ \t]*$/, "", s)
  sub(/^[ \t]*"/, "", s)
  sub(/"[ \t]*$/, "", s)
  return s
}
# Sort key of a row: its group, then its name with every number zero-padded, so
# that N and thread counts sort by value.
function sortKey(name,    g, key, rest) {
  for (g = 1; g in groups; ++g) if (index(name, groups[g]) == 1) break
  key = sprintf("%02d ", g)
  rest = name
  while (match(rest, /[0-9]+/)) {
    key = key substr(rest, 1, RSTART - 1) sprintf("%012d", substr(rest, RSTART, RLENGTH) + 0)
    rest = substr(rest, RSTART + RLENGTH)
  }
  return key rest
}
function number(s) {
  sub(/,[ \t]*$/, "", s)
  return s + 0
}
function fmt(x, digits) { return (x == "") ? "n/a" : sprintf("%." digits "f", x) }
function ratio(a, b) { return (cost[a] == "" || cost[b] == "" || cost[b] == 0) ? "" : cost[a] / cost[b] }
function items(name, m) {
  if (match(name, /^(Alone\/|HeapKept\/)?(Library\/(Waiting|Discovery)|Floor\/Waiting)\/[0-9]+$/)) {
    m = name
    sub(/.*\//, "", m)
    return m + 0
  }
  if (name ~ /Library\/Burst\//) return 1000
  return 1
}
function threads_of(name, t) {
  if (match(name, /threads:[0-9]+/)) {
    t = substr(name, RSTART + 8, RLENGTH - 8)
    return t + 0
  }
  return 1
}
function goal(text, value, limit, atLeast, digits, met) {
  if (value == "") met = "n/a"
  else if (atLeast) met = (value >= limit) ? "yes" : "NO"
  else met = (value <= limit) ? "yes" : "NO"
  line("| " text " | " fmt(value, digits) " | " (atLeast ? ">= " : "<= ") limit " | " met " |")
}
function line(s) {
  print s
  print s > (out "/ratios.md")
}
function keep(    name) {
  name = field["run_name"]
  if (name == "") name = field["name"]
  name = prefix name
  if (field["run_type"] == "aggregate" && field["aggregate_name"] == "cv") cv[name] = field["real_time"]
  if (field["run_type"] == "aggregate" && field["aggregate_name"] != "median") return
  if ((name in seen) && field["run_type"] != "aggregate") return
  if (!(name in seen)) names[++count] = name
  seen[name] = 1
  unit[name] = field["time_unit"]
  real[name] = field["real_time"]
  cpu[name] = field["cpu_time"]
  heapKept[name] = field["heap_kept_MB"]
  residentKept[name] = field["resident_kept_MB"]
  ips[name] = field["items_per_second"]
  allocs[name] = field["allocs_per_item"]
  kernelNs[name] = field["kernel_ns_per_item"]
  faults[name] = field["faults_per_item"]
  bytes[name] = field["bytes_per_item"]
}

BEGIN {
  scale["ns"] = 1; scale["us"] = 1e3; scale["ms"] = 1e6; scale["s"] = 1e9
  inside = 0
  if (counts != "") {
    while ((getline l < counts) > 0) {
      split(l, kv, "=")
      counted[kv[1]] = kv[2]
    }
  }
}

FNR == 1 {
  inside = 0
  prefix = (FILENAME ~ /alone-heapkept-[^\/]*\.json$/) ? "HeapKept/" : (FILENAME ~ /alone-[^\/]*\.json$/) ? "Alone/" : ""
}
/"benchmarks": \[/ { inside = 1; next }
!inside && /"(date|host_name|num_cpus|mhz_per_cpu|library_build_type)":/ {
  k = $1
  gsub(/[":]/, "", k)
  v = $0
  sub(/^[^:]*:[ \t]*/, "", v)
  context[k] = unquote(v)
  next
}
inside && /^[ \t]*\{/ { delete field; next }
inside && /^[ \t]*\}/ { keep(); next }
inside && /^[ \t]*"[A-Za-z_]+":/ {
  k = $1
  gsub(/[":]/, "", k)
  v = $0
  sub(/^[^:]*:[ \t]*/, "", v)
  field[k] = (v ~ /^"/) ? unquote(v) : number(v)
  next
}

END {
  READY = "Library/Ready"
  YARD = "Yardstick/HandModelReadyPath"
  BOOST = "Peer/BoostReadyThen"
  FLOOR = "Floor/DirectCreateRegistry"
  ONE = "Library/ReadyThreads/real_time/threads:1"
  EIGHT = "Library/ReadyThreads/real_time/threads:8"
  FLOORMODEL = "Yardstick/FloorModel"
  FLOOR1 = "Yardstick/FloorModelThreads/real_time/threads:1"
  FLOOR8 = "Yardstick/FloorModelThreads/real_time/threads:8"

  for (i = 1; i <= count; ++i) {
    n = names[i]
    if (threads_of(n) > 1) cost[n] = (ips[n] > 0) ? 1e9 / ips[n] : ""
    else cost[n] = real[n] * scale[unit[n]] / items(n)
  }

  printf "" > (out "/ratios.md")
  line("# connector_benchmarks: ratios")
  line("")
  line("Machine: " machine "; " context["num_cpus"] " CPUs at " context["mhz_per_cpu"] " MHz, host " \
       context["host_name"] ", " context["date"] ".")
  line("Times are medians of the repetitions; ratios are taken within this one run (the floor model is")
  line("Yardstick/FloorModel, the yardstick Yardstick/HandModelReadyPath). Every row but the raw")
  line("future operations makes one registry (one std::make_shared) through the same virtual factory call.")
  line("Per waiter for Waiting/Discovery and Floor/Waiting (N requests, one serve, N get(); Floor/Waiting is the")
  line("waiting path's floor model, WaitingFloorModel.hpp); for ReadyThreads the cost is wall")
  line("time per request at the aggregate throughput; per request for Burst. Library/SetService's goal")
  line("takes its CPU time, the table its wall time. cv: spread of the time across repetitions.")
  line("")
  line("| benchmark | ns/item | cv | allocs/item | bytes/item | x floor model | x yardstick | x boost then | x direct call |")
  line("|---|---|---|---|---|---|---|---|---|")
  split("Library/Ready Library/Waiting Library/Discovery Library/ Published/ Yardstick/ Peer/ Floor/ Internal/ Exported/ Alone/ HeapKept/", groups, " ")
  for (i = 1; i <= count; ++i) {
    sorted[i] = names[i]
    keys[i] = sortKey(names[i])
  }
  for (i = 2; i <= count; ++i) {
    for (j = i; j > 1 && keys[j - 1] > keys[j]; --j) {
      t = keys[j]; keys[j] = keys[j - 1]; keys[j - 1] = t
      t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
    }
  }
  {
    for (i = 1; i <= count; ++i) {
      n = sorted[i]
      line("| " n " | " fmt(cost[n], 1) " | " ((n in cv) ? sprintf("%.0f%%", 100 * cv[n]) : "n/a") " | " \
           fmt(allocs[n], 2) " | " fmt(bytes[n], 0) " | " fmt(ratio(n, FLOORMODEL), 2) " | " fmt(ratio(n, YARD), 2) \
           " | " fmt(ratio(n, BOOST), 2) \
           " | " fmt(ratio(n, FLOOR), 2) " |")
    }
  }

  worst = ""
  for (i = 1; i <= count; ++i) {
    n = names[i]
    if (n ~ /^Library\/Waiting\/[0-9]+$/ && allocs[n] != "" && (worst == "" || allocs[n] > worst)) worst = allocs[n]
  }
  scaling = (ips[ONE] > 0 && ips[EIGHT] != "") ? ips[EIGHT] / ips[ONE] : ""
  floorScaling = (ips[FLOOR1] > 0 && ips[FLOOR8] != "") ? ips[FLOOR8] / ips[FLOOR1] : ""
  scalingOfFloor = (scaling != "" && floorScaling > 0) ? scaling / floorScaling : ""
  for (i = 1; i <= count; ++i) {
    n = names[i]
    if (n ~ /^Alone\/Library\/Waiting\/[0-9]+$/ && allocs[n] != "" && (worst == "" || allocs[n] > worst)) worst = allocs[n]
  }
  setIdle = cpu["Library/SetService/requesters:0"]
  setBusy = cpu["Library/SetService/requesters:64"]
  setRatio = (setIdle > 0 && setBusy != "") ? setBusy / setIdle : ""
  burstReady = ratio("Alone/Library/Burst/Ready1000/after", "Alone/Library/Burst/Ready1000/before")
  burstWaiting = ratio("Alone/Library/Burst/Waiting1000/after", "Alone/Library/Burst/Waiting1000/before")
  heapLeft = heapKept["Alone/Library/Burst/Waiting1000/after"]
  if (heapKept["Alone/Library/Burst/Ready1000/after"] > heapLeft) heapLeft = heapKept["Alone/Library/Burst/Ready1000/after"]
  residentLeft = residentKept["Alone/Library/Burst/Waiting1000/after"]
  if (residentKept["Alone/Library/Burst/Ready1000/after"] > residentLeft) residentLeft = residentKept["Alone/Library/Burst/Ready1000/after"]

  line("")
  line("## Goals")
  line("")
  line("| goal | measured | goal | met |")
  line("|---|---|---|---|")
  goal("ready request: heap allocations (count.sh)", counted["ready_allocations"], 3, 0, 2)
  goal("ready request: locked atomic instructions (count.sh; the floor model: " counted["floor_locked_atomics"] ")", \
       counted["ready_locked_atomics"], 14, 0, 1)
  goal("ready path incl. the consumer's get() / floor model", ratio(READY, FLOORMODEL), 1.25, 0, 2)
  goal("ready path throughput 8 threads / 1 thread, over the floor model's own", scalingOfFloor, 0.8, 1, 2)
  goal("after a burst of 10^6 waiting requests: 1000 ready requests / before it (own process)", burstReady, 2, 0, 2)
  goal("after a burst of 10^6 waiting requests: 1000 waiting requests / before it (own process)", burstWaiting, 2, 0, 2)
  goal("after a burst of 10^6 waiting requests, served and dropped: heap kept, MB", heapLeft, 4, 0, 2)
  goal("the same: resident memory kept after malloc_trim(0), MB", residentLeft, 4, 0, 2)
  goal("waiting request: heap allocations per waiter, N = 10 (count.sh)", counted["waiting10_allocations"], 3, 0, 2)
  goal("waiting request: heap allocations per waiter, N = 10000 (count.sh)", counted["waiting10000_allocations"], 3, 0, 2)
  # Five digits: the queue's growth at N = 10^6 adds some 0.00002 per waiter.
  goal("waiting request: heap allocations per waiter, worst N of Library/Waiting (N = 1 to 10^6)", worst, 3, 0, 5)
  for (N = 10; N <= 10000; N *= 10) {
    if (N == 100) continue
    goal("waiting request per waiter, N = " N ": Library/Waiting / its floor model, Floor/Waiting", \
         ratio("Library/Waiting/" N, "Floor/Waiting/" N), 1.3, 0, 2)
  }
  goal("waiting request: bytes per waiter, N = 1000 (Floor/Waiting: " fmt(bytes["Floor/Waiting/1000"], 0) ")", \
       bytes["Library/Waiting/1000"], 250, 0, 0)
  goal("waiting request: cost per waiter at N = 10000 / at N = 10 (each in its own process)", \
       ratio("Alone/Library/Waiting/10000", "Alone/Library/Waiting/10"), 1.3, 0, 2)
  goal("waiting request: cost per waiter at N = 10^6 / at N = 10 (each in its own process)", \
       ratio("Alone/Library/Waiting/1000000", "Alone/Library/Waiting/10"), 1.3, 0, 2)
  goal("setRequestResponseRegistryFactory with 64 threads requesting / with none (CPU time)", setRatio, 2, 0, 2)
  setFloor = cpu["Floor/SetService/requesters:64"]
  goal("setRequestResponseRegistryFactory with 64 threads requesting / the hazard-scan floor, Floor/SetService (CPU time)", \
       (setFloor > 0 && setBusy != "") ? setBusy / setFloor : "", 1.5, 0, 2)
  goal("steady ready request incl. get() / a ServiceTracker's GetService()->createRegistry(), one thread (real framework only)", \
       ratio(READY, "Peer/ServiceTrackerGetService"), 1.5, 0, 2)
  for (N = 5000; N <= 20000; N *= 4) {
    split("Register Withdraw Rerank", kinds, " ")
    split("registration withdrawal ranking_change", kindNames, " ")
    for (k = 1; k <= 3; ++k) {
      kindName = kindNames[k]
      gsub(/_/, " ", kindName)
      goal("with " N " factory services: a " kindName ", watched / unwatched (own process)", \
           ratio("Alone/Services/" kinds[k] "/watched/services:" N "/manual_time", \
                 "Alone/Services/" kinds[k] "/unwatched/services:" N "/manual_time"), 3, 0, 2)
    }
  }
  goal("ready path incl. the consumer's get() / yardstick", ratio(READY, YARD), 1.1, 0, 2)
  goal("ready path incl. the consumer's get() / boost ready then", ratio(READY, BOOST), 0.5, 0, 2)
  goal("ready path throughput, 8 threads / 1 thread (fresh registry per call)", scaling, 2, 1, 2)
  line("")
  line("## The waiting path: the kernel's share")
  line("")
  line("Each row a process of its own (run.sh). A batch of 10^6 waiting requests takes some 450 MB of heap, which")
  line("the C library hands back to the kernel when the batch is dropped (trimming, its default), so that the next")
  line("batch faults most of those pages in again; the HeapKept row holds trimming off in its process (GLIBC_TUNABLES), so")
  line("that its batches reuse the pages. The kernel's time and the page faults are the benchmark thread's (getrusage).")
  line("The Floor/Waiting rows are the waiting path's floor model in the same way; x N = 10 takes each kind's own N = 10,")
  line("and the last column sets a Library row over the floor model's row of the same N.")
  line("")
  line("| process | ns per waiter | of which in the kernel | page faults per waiter | x N = 10 | without the kernel's time, x N = 10 | x floor model, same N |")
  line("|---|---|---|---|---|---|---|")
  split("Alone/Library/Waiting/10 Alone/Library/Waiting/10000 Alone/Library/Waiting/1000000 HeapKept/Library/Waiting/1000000 " \
        "Alone/Floor/Waiting/10 Alone/Floor/Waiting/10000 Alone/Floor/Waiting/1000000", kernelRows, " ")
  for (r = 1; r <= 7; ++r) {
    n = kernelRows[r]
    if (!(n in seen)) continue
    TEN = (n ~ /Floor\//) ? "Alone/Floor/Waiting/10" : "Alone/Library/Waiting/10"
    same = ""
    if (n ~ /^Alone\/Library\//) {
      same = n
      sub(/Library/, "Floor", same)
    }
    own = (cost[n] != "" && kernelNs[n] != "") ? cost[n] - kernelNs[n] : ""
    ownTen = (cost[TEN] != "" && kernelNs[TEN] != "") ? cost[TEN] - kernelNs[TEN] : ""
    line("| " n " | " fmt(cost[n], 1) " | " fmt(kernelNs[n], 1) " | " fmt(faults[n], 3) " | " fmt(ratio(n, TEN), 2) \
         " | " fmt((own != "" && ownTen > 0) ? own / ownTen : "", 2) " | " fmt((same != "") ? ratio(n, same) : "", 2) " |")
  }
  line("")
  line("## Replacing the factory while others request: the least any scheme pays")
  line("")
  line("CPU time of the replacing thread per replacement. Floor/Replace/* model only the lines a scheme must touch")
  line("(ReplaceFloorBenchmarks.cpp): Publish exchanges the pointer every request reads and learns nothing;")
  line("SharedCount then reads a count every request writes; ThreadMarks then reads each requesting thread's own")
  line("mark, as the library's hazard slots are read. A replaced factory that no request uses is released before the")
  line("call returns, so the call must learn whether one does. Each model's column is what requesters add to it, and")
  line("in brackets the least Library/SetService's ratio over requesters:0 could be if it paid only that on top.")
  line("")
  line("Floor/SetService is the whole hazard-scan replacement (mutex, exchange, 64 slots scanned, hand-over where one")
  line("matches); its column is its CPU time, and in brackets Library/SetService's over it.")
  line("")
  line("| requesters | Library/SetService, ns (x requesters:0) | Publish adds | SharedCount adds | ThreadMarks adds | Floor/SetService, ns |")
  line("|---|---|---|---|---|---|")
  split("Floor/Replace/Publish Floor/Replace/SharedCount Floor/Replace/ThreadMarks", replaceRows, " ")
  for (k = 0; k <= 64; k = (k == 0) ? 8 : k * 8) {
    n = "Library/SetService/requesters:" k
    row = "| " k " | " fmt(cpu[n], 1) ((setIdle > 0 && cpu[n] != "") ? " (" fmt(cpu[n] / setIdle, 1) ")" : "")
    for (r = 1; r <= 3; ++r) {
      m = replaceRows[r] "/requesters:" k
      idle = cpu[replaceRows[r] "/requesters:0"]
      added = (cpu[m] != "" && idle != "") ? cpu[m] - idle : ""
      row = row " | " fmt(added, 1) ((added != "" && setIdle > 0) ? " (" fmt((setIdle + added) / setIdle, 1) ")" : "")
    }
    f = cpu["Floor/SetService/requesters:" k]
    row = row " | " fmt(f, 1) ((f > 0 && cpu[n] != "") ? " (" fmt(cpu[n] / f, 2) ")" : "")
    line(row " |")
  }
  line("")
  line("## Many factory services: one event among N (ServicesBenchmarks.cpp)")
  line("")
  line("Microseconds per operation on one service ranked in the middle of N, in a process of its own: in the framework")
  line("the library watches, and in one it does not know (what the framework itself costs). The goal rows take each")
  line("event over the same event unwatched; the last column sets it over the unwatched registration instead, which")
  line("includes what the framework's own withdrawal and SetProperties cost beyond its registration.")
  line("")
  line("| N | event | unwatched, us | watched, us | watched / unwatched, same event | watched / unwatched registration |")
  line("|---|---|---|---|---|---|")
  for (N = 5000; N <= 20000; N *= 4) {
    for (k = 1; k <= 3; ++k) {
      w = "Alone/Services/" kinds[k] "/watched/services:" N "/manual_time"
      u = "Alone/Services/" kinds[k] "/unwatched/services:" N "/manual_time"
      r = "Alone/Services/Register/unwatched/services:" N "/manual_time"
      line("| " N " | " kinds[k] " | " fmt((cost[u] != "") ? cost[u] / 1e3 : "", 2) " | " fmt((cost[w] != "") ? cost[w] / 1e3 : "", 2) \
           " | " fmt(ratio(w, u), 2) " | " fmt(ratio(w, r), 2) " |")
    }
  }
  line("")
  line("## The published service: lock-free lookup against one mutex")
  line("")
  line("Published/LockFree and Published/Mutex (one registry made per request): throughput, and its scaling from 1 thread.")
  line("")
  line("| threads | lock-free / mutex throughput | lock-free: N threads / 1 | mutex: N threads / 1 |")
  line("|---|---|---|---|")
  for (t = 1; t <= 64; t *= 8) {
    free = "Published/LockFree/real_time/threads:" t
    locked = "Published/Mutex/real_time/threads:" t
    free1 = "Published/LockFree/real_time/threads:1"
    locked1 = "Published/Mutex/real_time/threads:1"
    line("| " t " | " fmt((ips[locked] > 0 && ips[free] != "") ? ips[free] / ips[locked] : "", 2) " | " \
         fmt((ips[free1] > 0 && ips[free] != "") ? ips[free] / ips[free1] : "", 2) " | " \
         fmt((ips[locked1] > 0 && ips[locked] != "") ? ips[locked] / ips[locked1] : "", 2) " |")
  }
  if (counts != "") {
    line("")
    line("Counts (count.sh, callgrind --collect-bus=yes; the same on every machine for the same build): " \
         "ready request " counted["ready_allocations"] " allocations, " counted["ready_locked_atomics"] \
         " locked atomics, " counted["ready_instructions"] " instructions; the floor model " \
         counted["floor_allocations"] " allocations, " counted["floor_locked_atomics"] " locked atomics, " \
         counted["floor_instructions"] " instructions; waiting request per waiter at N = 10 / 10000: " \
         counted["waiting10_allocations"] " / " counted["waiting10000_allocations"] " allocations, " \
         counted["waiting10_locked_atomics"] " / " counted["waiting10000_locked_atomics"] " locked atomics, " \
         counted["waiting10_instructions"] " / " counted["waiting10000_instructions"] " instructions; its floor model " \
         counted["waitingfloor10_allocations"] " / " counted["waitingfloor10000_allocations"] " allocations, " \
         counted["waitingfloor10_locked_atomics"] " / " counted["waitingfloor10000_locked_atomics"] " locked atomics, " \
         counted["waitingfloor10_instructions"] " / " counted["waitingfloor10000_instructions"] " instructions.")
  }
  close(out "/ratios.md")

  # Plot data.
  wd = out "/waiting.dat"
  print "# N ns_per_waiter allocs_per_waiter" > wd
  for (N = 1; N <= 100000; N *= 10) {
    n = "Library/Waiting/" N
    if (n in seen) printf "%d %.3f %.3f\n", N, cost[n], allocs[n] > wd
  }
  close(wd)
  fd = out "/waiting-floor.dat"
  print "# N ns_per_waiter allocs_per_waiter (the waiting path's floor model)" > fd
  for (N = 1; N <= 100000; N *= 10) {
    n = "Floor/Waiting/" N
    if (n in seen) printf "%d %.3f %.3f\n", N, cost[n], allocs[n] > fd
  }
  close(fd)
  ad = out "/waiting-alone.dat"
  print "# N ns_per_waiter allocs_per_waiter (each N in a process of its own)" > ad
  for (N = 1; N <= 1000000; N *= 10) {
    n = "Alone/Library/Waiting/" N
    if (n in seen) printf "%d %.3f %.3f\n", N, cost[n], allocs[n] > ad
  }
  close(ad)
  td = out "/threads.dat"
  print "# threads million_requests_per_second" > td
  for (t = 1; t <= 64; t *= 2) {
    n = "Library/ReadyThreads/real_time/threads:" t
    if (n in seen) printf "%d %.4f\n", t, ips[n] / 1e6 > td
  }
  close(td)
  gp = out "/scaling.gp"
  refs = ""
  split(READY " " YARD " " BOOST, refNames, " ")
  split("Library/Ready yardstick boost_ready_then", refLabels, " ")
  for (r = 1; r <= 3; ++r) {
    if (cost[refNames[r]] == "") continue
    label = refLabels[r]
    gsub(/_/, " ", label)
    refs = refs sprintf(", %.3f with lines dt 2 lw 1.5 title '%s (%.0f ns)'", cost[refNames[r]], label, cost[refNames[r]])
  }
  print "set terminal pngcairo size 1400,560 font 'Sans,10'" > gp
  print "set output '" out "/scaling.png'" > gp
  print "set multiplot layout 1,2 title 'connector\\_benchmarks: " machine "'" > gp
  print "set title 'Waiting path: cost per waiter against N'" > gp
  print "set xlabel 'N waiting requests (one serve)'" > gp
  print "set ylabel 'ns per waiter (request + serve + get)'" > gp
  print "set logscale x 10" > gp
  print "set yrange [0:*]" > gp
  print "set key top left" > gp
  print "set grid" > gp
  print "plot '" wd "' using 1:2 with linespoints lw 2 pt 7 title 'Library/Waiting/N', '" ad \
        "' using 1:2 with linespoints lw 2 pt 5 title 'Library/Waiting/N, each in its own process', '" fd \
        "' using 1:2 with linespoints lw 2 pt 9 title 'Floor/Waiting/N (floor model)'" refs > gp
  print "unset logscale x" > gp
  print "set title 'Ready path from several threads: throughput'" > gp
  print "set xlabel 'threads'" > gp
  print "set ylabel 'million requests per second (all threads)'" > gp
  print "set xrange [0.5:8.5]" > gp
  print "set xtics (1,2,4,8)" > gp
  print "set yrange [0:*]" > gp
  printf "plot '%s' using 1:2 with linespoints lw 2 pt 7 title 'Library/ReadyThreads', %.4f*x with lines dt 2 title 'linear from 1 thread'\n", td, ips[ONE] / 1e6 > gp
  print "unset multiplot" > gp
  close(gp)
}
