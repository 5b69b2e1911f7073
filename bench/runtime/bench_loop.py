"""vorka's PyLoop beside asyncio's default loop and uvloop, in one interpreter.

1. 1,000,000 chained call_soon callbacks        (rate; goal: at least uvloop's)
2. 4 threads x 250,000 call_soon_threadsafe      (rate; goal: at least uvloop's)
3. 100,000 call_later due over one 100 ms window (p50/p99 lateness of the median of three runs after
   one warm-up run; goal: p99 under 2 ms)
   and the same burst as the first thing a fresh process does, no warm-up (p99 of each of
   several processes; goal: under 2 ms)
4. 10,000 tasks, each awaiting asyncio.sleep(0) ten times, made with create_task and run with
   run_until_complete                            (time; goal: at least as fast as asyncio)
5. CPU time of an idle loop over 5 s             (share of one core; goal: under 1 %)
"""
import asyncio
import random
import subprocess
import sys
import threading
import time

import uvloop

from vorka._runtime import PyLoop

LOOPS = {
    "vorka": PyLoop,
    "asyncio": asyncio.new_event_loop,
    "uvloop": uvloop.new_event_loop,
}


def chained(loop, n=1_000_000):
    left = [n]

    def step():
        left[0] -= 1
        if left[0]:
            loop.call_soon(step)
        else:
            loop.stop()

    loop.call_soon(step)
    start = time.perf_counter()
    loop.run_forever()
    return n / (time.perf_counter() - start)


def threadsafe(loop, threads=4, each=250_000):
    total = threads * each
    seen = [0]

    def hit():
        seen[0] += 1
        if seen[0] == total:
            loop.stop()

    def produce():
        for _ in range(each):
            loop.call_soon_threadsafe(hit)

    workers = [threading.Thread(target=produce) for _ in range(threads)]

    loop.call_soon(lambda: [w.start() for w in workers])
    start = time.perf_counter()
    loop.run_forever()
    elapsed = time.perf_counter() - start
    for w in workers:
        w.join()
    return total / elapsed


def lateness(loop, n=100_000, spread=0.1, lead=0.5):
    # The due times are spread over one 100 ms window that opens `lead` seconds from now, after
    # every call_later has been made, so the figure is the loop's lateness and not the time it
    # takes to schedule 100,000 timers. perf_counter reads the same monotonic clock.
    # The list of results is made in full first: growing it while timers fire made pauses of
    # up to a millisecond each (the copy into fresh pages) that belonged to no loop.
    rng = random.Random(7)
    late = [0.0] * n
    seen = [0]

    def fire(target):
        i = seen[0]
        late[i] = time.perf_counter() - target
        seen[0] = i + 1
        if i + 1 == n:
            loop.stop()

    window = time.perf_counter() + lead
    for _ in range(n):
        target = window + rng.uniform(0, spread)
        loop.call_later(max(0.0, target - time.perf_counter()), fire, target)  # a busy machine may pass it
    loop.run_forever()
    late.sort()
    return late[n // 2] * 1000, late[n * 99 // 100] * 1000


async def ten_sleeps():
    for _ in range(10):
        await asyncio.sleep(0)


def tasks(loop, n=10_000):
    start = time.perf_counter()
    made = [loop.create_task(ten_sleeps()) for _ in range(n)]
    for t in made:
        loop.run_until_complete(t)
    return time.perf_counter() - start


def idle_cpu(loop, seconds=5.0):
    loop.call_later(seconds, loop.stop)
    cpu, wall = time.process_time(), time.perf_counter()
    loop.run_forever()
    return (time.process_time() - cpu) / (time.perf_counter() - wall) * 100


def first_burst(name, runs=5):
    # Each run is a new interpreter whose first loop schedules the burst: nothing has grown the
    # allocator's pools or the timer structures before it.
    p99s = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, __file__, "--first-burst", name], check=True,
                             capture_output=True, text=True).stdout
        p99s.append(float(out.split()[-1]))
    return p99s


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--first-burst":
        loop = LOOPS[sys.argv[2]]()
        try:
            print(lateness(loop)[1])
        finally:
            loop.close()
        return
    results = {}
    for name, make in LOOPS.items():
        # A fresh loop per item: after stop() vorka's loop refuses new callbacks until it runs.
        def fresh(item, *args):
            loop = make()
            try:
                return item(loop, *args)
            finally:
                loop.close()

        r = {}
        r["chained"] = fresh(chained)
        r["threadsafe"] = fresh(threadsafe)
        # One run first, not counted, for every loop alike (the first burst of 100,000 timers
        # also pays for growing the allocator's pools); then the run with the median p99 of three.
        fresh(lateness)
        runs = sorted((fresh(lateness) for _ in range(3)), key=lambda pair: pair[1])
        r["late_p50"], r["late_p99"] = runs[1]
        r["first_p99"] = first_burst(name)
        r["tasks"] = fresh(tasks)
        r["idle"] = fresh(idle_cpu)
        results[name] = r

    v, a, u = results["vorka"], results["asyncio"], results["uvloop"]
    print(f"{'':34}{'vorka':>12}{'asyncio':>12}{'uvloop':>12}")
    print(f"{'1. chained call_soon (/s)':34}" + "".join(f"{r['chained']:12,.0f}" for r in (v, a, u)))
    print(f"{'2. call_soon_threadsafe x4 (/s)':34}" + "".join(f"{r['threadsafe']:12,.0f}" for r in (v, a, u)))
    print(f"{'3. call_later lateness p50 (ms)':34}" + "".join(f"{r['late_p50']:12.3f}" for r in (v, a, u)))
    print(f"{'   call_later lateness p99 (ms)':34}" + "".join(f"{r['late_p99']:12.3f}" for r in (v, a, u)))
    print(f"{'   first burst p99, median (ms)':34}" + "".join(f"{sorted(r['first_p99'])[2]:12.3f}" for r in (v, a, u)))
    for i in range(len(v["first_p99"])):
        print(f"{f'     fresh process {i + 1}':34}" + "".join(f"{r['first_p99'][i]:12.3f}" for r in (v, a, u)))
    print(f"{'4. 10,000 tasks x 10 sleep(0) (s)':34}" + "".join(f"{r['tasks']:12.3f}" for r in (v, a, u)))
    print(f"{'5. idle loop CPU (% of a core)':34}" + "".join(f"{r['idle']:12.2f}" for r in (v, a, u)))
    print()
    print(f"1. chained vs uvloop:      {v['chained'] / u['chained']:.2f}x (goal >= 1)")
    print(f"2. threadsafe vs uvloop:   {v['threadsafe'] / u['threadsafe']:.2f}x (goal >= 1)")
    print(f"3. p99 lateness:           {v['late_p99']:.3f} ms (goal < 2 ms)")
    print(f"   first burst p99:        worst of {len(v['first_p99'])} fresh processes {max(v['first_p99']):.3f} ms (goal < 2 ms)")
    print(f"4. tasks vs asyncio:       {a['tasks'] / v['tasks']:.2f}x as fast")
    print(f"   tasks vs uvloop:        {u['tasks'] / v['tasks']:.2f}x as fast (goal >= 1)")
    print(f"5. idle CPU:               {v['idle']:.2f} % of a core (goal < 1 %)")


if __name__ == "__main__":
    main()
