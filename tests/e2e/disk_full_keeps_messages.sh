# The messages whose answer a poll could not write (the client's disk full)
# arrive at a later run: the server keeps them until a poll confirms them.
E2E_DISK_FULL_KEEPS=1 exec bash "$(dirname "$0")/disk_full.sh"
