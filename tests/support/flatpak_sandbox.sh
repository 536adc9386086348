#!/bin/sh
# Runs a command as a Flatpak application runs: in user, mount and pid namespaces of its own (it
# is pid 1 there, and declares that pid), under a root of its own whose /.flatpak-info names the
# application, with the machine's folders bound in so that the command and its server's socket
# are where they were.
#   flatpak_sandbox.sh ROOT APP_ID COMMAND...   (ROOT: an empty folder; a tmpfs goes over it)
# Until the command runs, what goes wrong is written to standard output, where the one who
# started it reads the command's first line; standard error is the command's.
set -eu
exec 3>&2 2>&1
# chroot is one of the system's administration programs, which a user's PATH leaves out (and su
# keeps that PATH for root).
chroot=$(PATH=$PATH:/usr/sbin:/sbin command -v chroot) || {
  echo "flatpak_sandbox.sh: no chroot program"
  exit 1
}
exec unshare --user --map-root-user --mount --pid --fork --kill-child sh -eu -c '
  chroot=$1 root=$2 app=$3
  shift 3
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
  exec "$chroot" "$root" "$@" 2>&3 3>&-
' sh "$chroot" "$@"
