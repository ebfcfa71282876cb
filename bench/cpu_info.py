"""What the benchmarks print of the machine they ran on: the processor's model and the
vector extensions it lists (the kernels' clones are chosen by these)."""

VECTOR_EXTENSIONS = ("sse2", "sse4_2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512vl", "avx512bw")


def cpu(extensions=VECTOR_EXTENSIONS):
    """(model name, those of `extensions` that /proc/cpuinfo lists, in their order)."""
    model, flags = "unknown", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and model == "unknown":
                    model = value.strip()
                elif key.strip() == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    return model, [x for x in extensions if x in flags]
