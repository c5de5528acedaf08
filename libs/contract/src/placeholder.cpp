namespace orvel::contract {}
