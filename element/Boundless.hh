#pragma once
// Marks an element whose field reaches beyond its length: a volume asks it for its field everywhere.
class Boundless {};
