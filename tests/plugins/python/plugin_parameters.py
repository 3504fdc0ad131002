# A module that describes its parameters with PluginParameter objects.
import numpy


class PluginParameter:
    def __init__(self, Name, Description, Value, Min=None, Max=None):
        self.Name = Name
        self.Description = Description
        self.Value = Value
        self.Min = Min
        self.Max = Max

    def Get(self):
        return self.Value

    def GetMinimum(self):
        return self.Min

    def GetMaximum(self):
        return self.Max


def GetInfo():
    return ([PluginParameter("threshold", "Lowest grey value", 10, 0, 255)],
            [PluginParameter("gain", "Gain", 1.5, 0.5, 4.0), PluginParameter("folder", "Folder", "C:\\temp"),
             "not a parameter"],
            [PluginParameter("count", "Count", True, 0, 1)])


def Init(parameters: list) -> None:
    pass


def Process(image: numpy.ndarray, inputs: list) -> None:
    pass


def Describe(parameters):
    return [(type(p).__name__, p.Name, p.Description, p.Get(), p.Min, p.Max) for p in parameters]
