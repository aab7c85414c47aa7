#!/usr/bin/env bash
# A stand-in for the compiler driver where no toolchain has rustc-dev, for the
# tests only (never shipped): it answers -vV as the real compiler, compiles
# with the real compiler, writes the crate-hash record from the real crate
# hash, keeps the object files for a later link-only run, and fails on demand.
#
# The real compiler is the `rustc` beside this file's link target, named by
# STANDIN_RUSTC. STANDIN_DRIVER_PANIC=<crate> panics (exit 101) on that
# crate; STANDIN_DRIVER_GONE=<crate> exits as a program that is not there (127);
# STANDIN_DRIVER_ICE_AFTER=<crate> compiles that crate, then exits with 101;
# STANDIN_VERSION_SUFFIX is added to the -vV answer.
#
# The interface hash is the real crate hash, which changes with any edit.
# STANDIN_INTERFACE=signatures makes it cover only the crate's name and its
# `pub` lines up to their first brace, leaving bodies out as the real driver
# does, and the library's metadata then records that hash in place of the
# compiler's, as with the real driver. (Dependents that Cargo starts on the
# early metadata would see the compiler's; a binary waits for the library.)
set -u
rustc=${STANDIN_RUSTC:?the stand-in driver needs STANDIN_RUSTC}
args=("$@")

value_of() {  # the value of a flag given as "--flag v" or "--flag=v"
  local flag=$1 i
  for ((i = 0; i < ${#args[@]}; i++)); do
    case ${args[i]} in
      "$flag") echo "${args[i + 1]:-}"; return ;;
      "$flag="*) echo "${args[i]#"$flag="}"; return ;;
    esac
  done
}
codegen_of() {  # the value of "-C name=v" or "-Cname=v"
  local name=$1 i
  for ((i = 0; i < ${#args[@]}; i++)); do
    case ${args[i]} in
      -C) [[ ${args[i + 1]:-} == "$name="* ]] && { echo "${args[i + 1]#"$name="}"; return; } ;;
      "-C$name="*) echo "${args[i]#"-C$name="}"; return ;;
    esac
  done
}

signatures() {  # the crate's name and its `pub` lines up to their first brace
  local i source=
  for ((i = 0; i < ${#args[@]}; i++)); do
    [[ ${args[i]} == *.rs && ${args[i]} != -* ]] && source=${args[i]}
  done
  echo "$crate"
  [[ -n $source ]] || return
  find "$(dirname "$source")" -name '*.rs' | LC_ALL=C sort | while read -r file; do
    sed -n 's/^[[:space:]]*\(pub[[:space:](].*\)$/\1/p' "$file" | sed 's/{.*//; s/[[:space:]]*$//'
  done
}

if [[ ${1:-} == -vV && $# == 1 ]]; then
  "$rustc" -vV || exit
  printf '%s' "${STANDIN_VERSION_SUFFIX:-}"
  exit 0
fi

crate=$(value_of --crate-name)
if [[ -n $crate && ${STANDIN_DRIVER_PANIC:-} == "$crate" ]]; then
  echo "thread 'rustc' panicked at compiler/rustc_middle/src/stand_in.rs:1:1:" >&2
  echo "the stand-in driver was told to fail on $crate" >&2
  exit 101
fi
if [[ -n $crate && ${STANDIN_DRIVER_GONE:-} == "$crate" ]]; then
  echo "zelko-rustc-driver: cannot execute: required file not found" >&2
  exit 127
fi

out_dir=$(value_of --out-dir)
stem=$crate$(codegen_of extra-filename)
crate_types=" $(value_of --crate-type) "
emit=$(value_of --emit)
links=false
[[ $crate_types == *" bin "* && $emit == *link* && " ${args[*]} " != *" -Zlink-only "* ]] && links=true

if [[ -n ${ZELKO_DRIVER_KEEP_OBJECTS:-} && $links == true && -n $out_dir ]]; then
  # Compile without linking, keep the objects the link step names, then link.
  RUSTC_BOOTSTRAP=1 "$rustc" "$@" -Zno-link || exit
  keep=$ZELKO_DRIVER_KEEP_OBJECTS
  rm -rf "$keep" && mkdir -p "$keep" || exit 1
  for object in "$out_dir/$stem".*.rcgu.o; do
    [[ -e $object ]] && ln "$object" "$keep/" || { rm -rf "$keep"; break; }
  done
  link_args=()
  for ((i = 0; i < ${#args[@]}; i++)); do
    [[ ${args[i]} == *.rs && ${args[i]} != -* ]] && { link_args+=("$out_dir/$stem.rlink"); continue; }
    link_args+=("${args[i]}")
  done
  RUSTC_BOOTSTRAP=1 exec "$rustc" "${link_args[@]}" -Zlink-only
fi

"$rustc" "$@" || exit
[[ -n $crate && ${STANDIN_DRIVER_ICE_AFTER:-} == "$crate" ]] && { echo "error: internal compiler error" >&2; exit 101; }
if [[ -n ${ZELKO_DRIVER_INTERFACE_HASH+set} && -n $out_dir && -f $out_dir/lib$stem.rmeta ]]; then
  hash=$(RUSTC_BOOTSTRAP=1 "$rustc" -Zls=root "$out_dir/lib$stem.rmeta" 2>/dev/null | sed -n 's/^hash \([0-9a-f]*\).*/\1/p')
  if [[ -n $hash && ${STANDIN_INTERFACE:-} == signatures ]]; then
    hash=$(printf '%32s' "$hash") && hash=${hash// /0}
    interface=$(signatures | sha256sum | cut -c1-32)
    metadata=("$out_dir/lib$stem.rmeta")
    [[ -f $out_dir/lib$stem.rlib ]] && metadata+=("$out_dir/lib$stem.rlib")
    # The metadata holds its crate hash as a little-endian 128-bit number.
    perl -0777 -i -pe 'BEGIN { ($old, $new) = map { scalar reverse pack("H*", $_) } splice(@ARGV, 0, 2) } s/\Q$old\E/$new/g' \
      "$hash" "$interface" "${metadata[@]}" || exit
    hash=$interface
  fi
  [[ -n $hash ]] && printf '%s\n' "$hash" > "$out_dir/lib$stem.zelko-svh"
  : > "$out_dir/lib$stem.zelko-span-deps"
fi
exit 0
