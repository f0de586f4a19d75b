# Agent hand-off and system helper commands (portable core).
