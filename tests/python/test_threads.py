"""Plays on threads: each has an engine of its own and runs without the GIL."""

import threading
import time

import numpy as np

import velmora

TIMELINES = ["0 play walk\n0.5 fadein wave 400\n", "0 play idle\n1 fadein walk 300\n1 fadeout idle 300\n"]


def test_two_plays_in_threads_give_what_they_give_one_after_the_other(sample_scene):
    alone = [velmora.play(sample_scene, t, seconds=4) for t in TIMELINES]
    together = [None] * len(TIMELINES)

    def run(i):
        together[i] = velmora.play(sample_scene, TIMELINES[i], seconds=4)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(TIMELINES))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        for key in ("world", "rotations", "translations", "placements", "group_weights", "group_shares"):
            np.testing.assert_array_equal(getattr(a, key), getattr(b, key), err_msg=key)


def test_python_code_runs_while_a_play_does(sample_scene):
    # With the GIL held for the whole play the other thread could not run in
    # the middle of it: its last stamp before the play ended would be near
    # the play's start.
    done = threading.Event()
    stamps = []

    def stamp():
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)

    stamper = threading.Thread(target=stamp)
    stamper.start()
    try:
        started = time.perf_counter()
        velmora.play(sample_scene, TIMELINES[0], frames=8000)
        ended = time.perf_counter()
    finally:
        done.set()
        stamper.join()
    middle = [t for t in stamps if started + 0.25 * (ended - started) < t < ended - 0.25 * (ended - started)]
    assert ended - started > 0.01 and len(middle) >= 3, (ended - started, len(middle))
