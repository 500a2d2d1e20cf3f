// The procedures that drive the linker: reset pulse, command exchange, resynchronisation,
// block send and the connect ladder. Each returns 1 for success and 0 for failure.
#pragma once

int LinkReset();
int LinkExchange();
int LinkResync();
int LinkSendBlock();
int LinkConnect();
