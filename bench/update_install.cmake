# Download + verify + install of a 100 MiB release through the real shell against
# curl -o + minisign -V + cp of the same file in the same run, and the shell's RSS
# growth during it against the release size (bench/update_install/update_install_bench.py).
#   cmake --build <dir> --target bench_update_install
ormi_shell_bench(update_install update_install/update_install_bench.py)
