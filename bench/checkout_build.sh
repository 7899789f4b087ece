# Sourced by the benchmark scripts that can measure another checkout of the
# player too, for the figures from before a change.
# checkout_build <name> <sources> <project> <target> [cmake arguments...]:
# configures the CMake project in folder <project> (Release) in
# $root/build-bench-<name>, or in build-bench-<name>-<folder name of
# sources> when <sources> is another checkout than $root, builds <target>
# there and prints the build folder.
checkout_build() {
  local name=$1 sources=$2 project=$3 target=$4
  shift 4
  local build="$root/build-bench-$name"
  [ "$sources" = "$root" ] || build="$build-$(basename "$sources")"
  cmake -S "$project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null || return
  cmake --build "$build" --target "$target" >/dev/null || return
  echo "$build"
}
