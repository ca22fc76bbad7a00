# Sourced by the bench scripts: sets `cores` and `lg_threads`, the load generator's threads for
# the rows where it must send faster than the relay reads. One thread sends ~110k msg/s on an
# 8-core VM, below what the relay reads, so a single thread would measure the load generator.
# It gets more where cores are left over for it; LG_THREADS overrides.
cores=$(nproc)
lg_threads=${LG_THREADS:-$((cores >= 6 ? 4 : cores >= 4 ? 2 : 1))}
