#!/bin/sh
# No TAP: shows what the runner gave it.
echo "KWARGS=${TOLVAR_KWARGS-unset}"
echo "UIDS=${TOLVAR_UIDS-unset}"
echo "TESTBED=${TOLVAR_TESTBED_FILE-unset}"
echo "RUNINFO=${TOLVAR_RUNINFO_DIR-unset}"
echo "TASKID=${TOLVAR_TASKID-unset}"
echo "CWD=$(pwd)"
echo "SCRIPT=$0"
