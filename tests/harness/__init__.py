"""The Python harness that the end-to-end tests, the benchmarks and the scripts share.

    camera_host     the simulated camera: a network namespace pair per run, its link cut
    namespaces      running code or a thread in a network namespace; root in a user namespace
    daemon          the brenmar process and what it prints
    private_bus     a private dbus-daemon with brenmar's policy
    clients         HTTP (control.cgi) and D-Bus clients; the daemon on a camera host
    procfs          readers of /proc
    processes       waiting for and ending child processes
    process_reports sanitizer and memcheck reports
    syslog_daemon   rsyslogd on a private /dev/log
    nats_cluster    a nats-server JetStream cluster (kill and restart a node or all), a small client
    receiver        brenmar-recv: started, fed, stopped (or killed and started again), its
                    summary read
    camsim          what the simulated camera delivered: its counters, each sample's stamp
    stream_check    a camera's records read back from JetStream, held to what it delivered
    paths           the source tree, the build folder and wrapper the environment names,
                    and where the build keeps brenmar-recv

Importing a module reads neither the environment nor the build folder: both
are read when a function or class is called.
"""
