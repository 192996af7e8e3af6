# Download + verify of 600 MiB and 2 GiB releases through the real shell against
# curl -o + minisign -V of the same file in the same run, the shell's RSS growth during
# it, and its install against cp + sync (bench/update_install/update_install_bench.py).
#   cmake --build <dir> --target bench_update_install
ormi_shell_bench(update_install update_install/update_install_bench.py)
