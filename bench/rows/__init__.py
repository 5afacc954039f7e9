"""The benchmark rows, one function a row in the module of its group:

    codec     the record codec (Google Benchmark), the camera log reader on hostile entries,
              the receiver's recording formats
    memory    the receiver's heap for hostile sources
    receive   the receive path against the bare receive loop, at a fixed load; its
              zero-loss capacity on one thread and on K
    stream    throughput, the run without loss, latency at 1 kHz
    sender    the idle polling loop, CPU per datagram at 8 + 4 kHz, allocations on the
              sender thread
    control   control.cgi under load, cmd=start to the first datagram, D-Bus calls
    web       the receiver's live page, the Foxglove connection
    fleet     many cameras into one receiver, and its zero-loss capacity
    recording recording on the camera beside the stream: CPU, bytes, writes, syncs; range
              downloads of the log beside the stream: CPU and the stream's loss
    nats      one receiver into a 3-replica JetStream stream: capacity, latency, read-back;
              the message layouts' bytes and CPU per record

A row takes the run's Bench (its lengths from bench.pick(full, quick, smoke)),
sets up what it measures (a camera host of its own, the daemon, a receiver, a
reference loop beside it), takes it down again and returns a RowResult: its
lines of the table and its raw figures. A row that yields several lines got
them all from one run. A row that raises is written into the table as failed.
"""
from rows import codec, control, fleet, memory, nats, receive, recording, sender, stream, web

# In table order; `--only` takes these names and those of GROUPS.
ROWS = {
    "codec": codec.codec,
    "log_reader": codec.log_reader,
    "formats": codec.formats,
    "memory": memory.recv_memory,
    "recv_path": receive.recv_path,
    "recv_capacity": receive.recv_capacity,
    "recv_threads": receive.recv_threads,
    "throughput": stream.throughput,
    "noloss": stream.noloss,
    "latency": stream.latency,
    "idle": sender.idle,
    "sendcpu": sender.sender_cpu,
    "alloc": sender.alloc,
    "http": control.http_control,
    "start": control.start_to_first,
    "web": web.web,
    "foxglove": web.foxglove,
    "fleet": fleet.fleet,
    "recording": recording.recording,
    "range_download": recording.range_download,
    "nats": nats.nats,
    "nats_fleet": nats.nats_fleet,
    "nats_read_memory": nats.nats_read_memory,
    "nats_layout": nats.nats_layout,
    "nats_stream_bytes": nats.nats_stream_bytes,
    "dbus": control.dbus_control,  # last: its D-Bus client leaves a GLib thread in this process
}
GROUPS = {"control": ["http", "start", "dbus"]}
