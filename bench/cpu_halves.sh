# Sourced by the benchmarks: `lower_cpus` and `upper_cpus` are the two halves of the CPUs as taskset lists,
# both empty with PIN=0 or on fewer than 4 CPUs (everything then runs unpinned).
lower_cpus=""
upper_cpus=""
cpu_count="$(nproc)"
if [ "${PIN:-1}" = 1 ] && [ "$cpu_count" -ge 4 ]; then
  lower_cpus="0-$((cpu_count / 2 - 1))"
  upper_cpus="$((cpu_count / 2))-$((cpu_count - 1))"
fi
