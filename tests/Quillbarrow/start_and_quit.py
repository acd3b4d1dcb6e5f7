#!/usr/bin/python3
"""Starts the quillbarrow executable under Qt's offscreen platform, waits until it reports that
its window is up, asks it to quit with SIGTERM and expects a clean exit."""
import atexit, os, shutil, signal, subprocess, sys, tempfile, threading

exe = sys.argv[1]
env = dict(os.environ)
env["QT_QPA_PLATFORM"] = "offscreen"
env["QT_LOGGING_RULES"] = "quillbarrow.*=true"
home = tempfile.mkdtemp(prefix="qb-start-")
atexit.register(shutil.rmtree, home, ignore_errors=True)
env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
env["HOME"] = home

proc = subprocess.Popen([exe], env=env, stderr=subprocess.PIPE, text=True)
started = threading.Event()
lines = []

def read():
    for line in proc.stderr:
        lines.append(line)
        if "Quillbarrow started" in line:
            started.set()

reader = threading.Thread(target=read, daemon=True)
reader.start()
if not started.wait(30):
    proc.kill()
    sys.exit("the application did not report its start:\n" + "".join(lines))
proc.send_signal(signal.SIGTERM)
try:
    status = proc.wait(30)
except subprocess.TimeoutExpired:
    proc.kill()
    sys.exit("the application did not quit after SIGTERM")
reader.join(5)
if status != 0:
    sys.exit(f"exit status {status}:\n" + "".join(lines))
if not any("Quillbarrow finished" in l for l in lines):
    sys.exit("the application did not run its termination:\n" + "".join(lines))
print("started and quit cleanly")
