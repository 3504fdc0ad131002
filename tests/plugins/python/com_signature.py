# A communication module in the signature style: Pre can take its time and writes into
# the processing step's inputs, Post reports two values, and the trigger answers from a
# queue the test fills.
import time

import numpy

calls = []
answers = []
pre_started = False
pre_ended = 0.0
polled = []


def Init(threshold=10) -> None:
    calls.append(("Init", threshold))


def Pre(image: numpy.ndarray, pause: float = 0.0, step: dict = {}) -> None:
    global pre_started, pre_ended
    calls.append("Pre")
    pre_started = True
    if pause > 0:
        time.sleep(pause)
    if "Gain" in step:
        step["Gain"] = step["Gain"] * 2
    pre_ended = time.monotonic()


def Post(image: numpy.ndarray, a: int = 1, b: int = 2):
    calls.append("Post")
    # The keys in another order than the outputs were found in.
    if image.size == 0:
        return {"x": 0, "y": 0}
    return {"y": a * b, "x": a + b}


def CleanUp() -> None:
    calls.append("CleanUp")


def CheckTrigger() -> bool:
    polled.append(time.monotonic())
    return answers.pop(0) if answers else False
