"""Where the sender's time goes, at full speed and idle (bench/run --profile):
perf where it can sample here, else callgrind."""
import shutil
import subprocess
import time

from benchlib import Scenario, replay_env, scratch_dir, write_replay


def perf_usable(tool):
    return tool != "callgrind" and shutil.which("perf") is not None and \
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-o", "/dev/null", "--", "true"],
                       capture_output=True).returncode == 0


def profile(bench, tool="auto"):
    perf_ok = perf_usable(tool)
    what = ("perf record -e cpu-clock -g, sender thread, 2 s" if perf_ok else
            "valgrind --tool=callgrind, write_data_thread and what it calls, 2 s")
    print(f"\nWhere the time goes ({what}):")
    with scratch_dir() as replay_dir:
        replay = replay_dir / "replay.csv"
        write_replay(replay, 1500000 if perf_ok else 100000)
        silent = replay_dir / "silent.csv"
        silent.write_text("")
        for label, replay_file in (("full speed (replay)", replay),
                                   ("idle (empty replay)", silent)):
            print(f"\n{label}:")
            if perf_ok:
                perf_profile(bench, replay_file)
            else:
                callgrind_profile(bench, replay_file, replay_dir)


def perf_profile(bench, replay_file):
    with Scenario(bench, env=replay_env(replay_file)) as sc:
        rx = sc.start_receiver()
        sender = sc.start_streaming()
        data = sc.dir / "perf.data"
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000", "-g",
                        "-t", str(sender), "-o", str(data), "--", "sleep", "2"],
                       capture_output=True)
        sc.stop_streaming()
        rx.stop_with_summary()
        for title, extra in (("by object", ["--sort", "dso"]),
                             ("by function, self time >= 2%",
                              ["--sort", "dso,symbol", "--percent-limit", "2"]),
                             ("inclusive, >= 10%", ["--children", "--sort", "symbol",
                                                    "--percent-limit", "10"])):
            args = ["perf", "report", "-i", str(data), "--stdio", "-g", "none", *extra]
            if "--children" not in extra:
                args.append("--no-children")
            report = subprocess.run(args, capture_output=True, text=True).stdout
            print(f"  {title}:")
            for line in report.splitlines():
                if line.strip() and not line.startswith("#"):
                    print("    " + " ".join(line.split()).replace(" - -", ""))


def callgrind_profile(bench, replay_file, workdir):
    out = workdir / "callgrind.out"
    wrapper = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
               "--collect-atstart=no", "--toggle-collect=write_data_thread*"]
    with Scenario(bench, env=replay_env(replay_file), wrapper=wrapper) as sc:
        rx = sc.start_receiver()
        sc.start_streaming()
        time.sleep(2)
        sc.stop_streaming()
        rx.stop_with_summary()
        sc.daemon.stop(timeout=60)
    report = subprocess.run(["callgrind_annotate", "--inclusive=no", str(out)],
                            capture_output=True, text=True).stdout.splitlines()
    shown = 0
    for line in report:
        if "PROGRAM TOTALS" in line or (" ???:" in line or ".cpp:" in line or ".c:" in line
                                        or ":" in line and line.strip()[:1].isdigit()):
            print("    " + line.strip())
            shown += 1
        if shown > 15:
            break
