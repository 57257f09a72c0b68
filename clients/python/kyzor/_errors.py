"""The exceptions of a call: a host error (the function ran and failed), a
refusal (the server answered with an error code instead of running it, or
after running it could not answer), a busy server, and an answer that this
client cannot read."""

import collections

StackFrame = collections.namedtuple("StackFrame", "file name line")
StackFrame.__doc__ = "One frame of a host error's stack, innermost first."


class HostError(Exception):
    """The host function raised an error (answered 200 with an error body).

    identifier: the error's identifier ("demo:failure"), None when it has none.
    message: the error's message. stack: StackFrame tuples, innermost first.
    report: the host's report text where the answer carries one (protobuf), else None.
    """

    def __init__(self, message, identifier=None, stack=(), report=None):
        super().__init__(message)
        self.message = message
        self.identifier = identifier
        self.stack = list(stack)
        self.report = report

    def __str__(self):
        return "%s: %s" % (self.identifier, self.message) if self.identifier else self.message


class Refused(Exception):
    """The server answered with an error code (a text/plain answer, any
    status but 200). The first line reads "<code>: <message>"; the lines
    after it, when there are any, say why in detail (reason).

    status: the HTTP status (404). code: "component_not_found".
    message: the rest of the first line. reason: the further lines, "" when none.
    text: the whole answer.
    """

    def __init__(self, status, code, message, reason="", text=""):
        super().__init__(status, code, message)
        self.status = status
        self.code = code
        self.message = message
        self.reason = reason
        self.text = text

    def __str__(self):
        first = "%s: %s" % (self.code, self.message) if self.code else self.message
        return "%d %s%s" % (self.status, first, "\n" + self.reason if self.reason else "")

    @classmethod
    def from_answer(cls, status, text, retry_after=None):
        """The refusal that an answer of this status and text stands for:
        Busy for 503 service_busy."""
        first, _, reason = text.partition("\n")
        code, sep, message = first.partition(": ")
        if not sep or not code or " " in code:
            code, message = "", first
        reason = reason.rstrip("\n")
        if status == 503 and code == "service_busy":
            return Busy(status, code, message, reason, text, retry_after)
        return cls(status, code, message, reason, text)


class Busy(Refused):
    """503 service_busy: the server holds as many calls or bytes as it may
    and refused this one before reading it, so the call never ran and may
    be sent again. retry_after: the seconds the server asks to wait (its
    Retry-After header), None without one."""

    def __init__(self, status, code, message, reason="", text="", retry_after=None):
        super().__init__(status, code, message, reason, text)
        self.retry_after = retry_after


class ProtocolError(Exception):
    """An answer that is neither a result, a host error nor an error code
    of this server (for example a 200 answer whose body does not parse)."""
