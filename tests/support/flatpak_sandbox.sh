#!/bin/sh
# Runs a command as a Flatpak application runs: in user, mount and pid namespaces of its own (it
# is pid 1 there, and declares that pid), under a root of its own whose /.flatpak-info names the
# application, with the machine's folders bound in so that the command and its server's socket
# are where they were.
#   flatpak_sandbox.sh ROOT APP_ID COMMAND...   (ROOT: an empty folder; a tmpfs goes over it)
set -eu
exec unshare --user --map-root-user --mount --pid --fork --kill-child sh -eu -c '
  root=$1 app=$2
  shift 2
  mount -t tmpfs sandbox "$root"
  for folder in /*; do
    name=${folder#/}
    if [ -L "$folder" ]; then
      ln -s "$(readlink "$folder")" "$root/$name"
    elif [ -d "$folder" ] && [ "$name" != proc ]; then
      mkdir "$root/$name"
      mount --rbind "$folder" "$root/$name"
    fi
  done
  mkdir "$root/proc"
  mount -t proc proc "$root/proc"
  printf "[Application]\nname=%s\n" "$app" >"$root/.flatpak-info"
  exec chroot "$root" "$@"
' sh "$@"
