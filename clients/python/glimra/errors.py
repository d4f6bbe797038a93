"""Exceptions of the glimra client."""


class Error(Exception):
    """Base of every error the client raises itself."""


class ServerError(Error):
    """The server refused a command; `text` is its own message."""

    def __init__(self, text: str, code: int = 1, command: int = 0):
        super().__init__(text)
        self.text = text
        self.code = code
        self.command = command


class ConnectionLost(Error, ConnectionError):
    """The connection closed, failed or went silent past the timeout."""


class ProtocolError(Error):
    """The server sent something that is not a Public API reply."""


class ServerStartError(Error, RuntimeError):
    """A local server could not be started; the message ends with its log's last lines."""
